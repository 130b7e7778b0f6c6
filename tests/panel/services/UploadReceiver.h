/*
 * Plays the far end of an upload: it takes HTTP requests on a loopback port, records them and
 * answers in one of several ways, from a plain reply to one that never ends. Bytes gather per
 * socket in m_buffers until read() sees the end of the headers and a body of the announced length.
 * The request is then cut into its form parts, stored in requests and handed to the answer that
 * mode selects at that moment. Streamed and dripped answers go on from socket and timer signals,
 * so the receiver's thread has to run its event loop.
 */
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>
#include <memory>

/** A tiny HTTP server on 127.0.0.1 that records each request and answers it the way its
    mode says. With `redirectTo` set, a request for any other path is answered with `status`
    and a Location header naming it, and the request that follows there gets 200 and the
    body. */
class UploadReceiver : public QObject {
    Q_OBJECT
public:
    enum class Mode {
        Answer,       // `status` and `reply`
        Silent,       // never answers
        Huge,         // 200 and `hugeSize` bytes, as fast as the client takes them
        Drip,         // 200, `reply` announced whole, then one byte of it every `dripInterval`
        Chunked,      // 200 and `hugeSize` bytes in chunks of 1 MiB, as fast as taken
        EndlessChunk, // 200 and one chunk that announces 2^63 - 1 bytes and never ends
    };

    struct Part {
        QMap<QByteArray, QByteArray> headers; // lower-case names
        QByteArray body;
    };
    struct Request {
        QByteArray method, path;
        QMap<QByteArray, QByteArray> headers;
        QByteArray body;
        QList<Part> parts;
    };

    Mode mode = Mode::Answer;
    int status = 200;
    QByteArray reply = "{}";
    QByteArray redirectTo;
    qint64 hugeSize = qint64(2) << 30;
    bool announceLength = true; // Huge: send a Content-Length, or end the body by closing
    std::chrono::milliseconds dripInterval{5000};

    QList<Request> requests;
    int connections = 0;
    qint64 bodyBytesSent = 0; // all but Answer: body bytes handed to the socket so far
    int clientsGone = 0;      // connections the client closed before its reply was whole

    UploadReceiver()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                ++connections;
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
            }
        });
        // Port 0 lets the system pick a free port, which baseUrl() reads back, so receivers
        // running side by side do not collide.
        m_server.listen(QHostAddress::LocalHost, 0);
    }

    QString baseUrl() const
    {
        return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort());
    }

    // Cuts a multipart body at its delimiters and returns the parts in order. A content type
    // without a boundary gives an empty list, and a part with no delimiter after it is dropped.
    static QList<Part> parseMultipart(const QByteArray &contentType, const QByteArray &body)
    {
        QList<Part> parts;
        const int at = contentType.indexOf("boundary=");
        if (at < 0)
            return parts;
        QByteArray boundary = contentType.mid(at + 9);
        // A quoted boundary ends at the second quote: for abc in quotes that quote is at 4, so
        // mid(1, 3) gives abc.
        if (boundary.startsWith('"'))
            boundary = boundary.mid(1, boundary.indexOf('"', 1) - 1);
        const QByteArray delimiter = "--" + boundary;
        qsizetype pos = body.indexOf(delimiter);
        while (pos >= 0) {
            pos += delimiter.size();
            if (body.mid(pos, 2) == "--")
                break;
            pos += 2; // CRLF
            // The CRLF in front of a delimiter belongs to the delimiter, so it is searched for
            // with it and stays out of the part's body.
            const qsizetype next = body.indexOf("\r\n" + delimiter, pos);
            if (next < 0)
                break;
            const QByteArray raw = body.mid(pos, next - pos);
            const qsizetype split = raw.indexOf("\r\n\r\n");
            Part part;
            for (const QByteArray &line : raw.left(split).split('\n')) {
                const qsizetype colon = line.indexOf(':');
                if (colon > 0)
                    part.headers.insert(line.left(colon).trimmed().toLower(),
                                        line.mid(colon + 1).trimmed());
            }
            part.body = raw.mid(split + 4);
            parts.append(part);
            // Steps over that CRLF, so pos stands on a delimiter again, as the loop expects.
            pos = next + 2;
        }
        return parts;
    }

private:
    // Runs at each arrival of bytes and looks at the buffer from its start until the request is
    // whole, since TCP may cut it anywhere.
    void read(QTcpSocket *socket)
    {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        Request request;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                       lines[i].mid(colon + 1).trimmed());
        }
        // Without a Content-Length this is 0 and the request ends with its headers. With end at
        // 100 and a length of 50, it is whole at 154 bytes.
        const qsizetype length = request.headers.value("content-length").toLongLong();
        if (buffer.size() < end + 4 + length)
            return;
        request.body = buffer.mid(end + 4, length);
        request.parts = parseMultipart(request.headers.value("content-type"), request.body);
        requests.append(request);
        // Ends the life of what buffer refers to. The request has been copied out by now, and
        // buffer must not be used below.
        m_buffers.remove(socket);
        switch (mode) {
        case Mode::Silent:
            return;
        case Mode::Huge:
        case Mode::Chunked:
        case Mode::EndlessChunk:
            serveStream(socket);
            return;
        case Mode::Drip:
            serveDrip(socket);
            return;
        case Mode::Answer:
            break;
        }
        // Reached in Answer mode alone. With redirectTo /b and status 307, a request for /a gets
        // 307 and one for /b gets 200.
        const bool redirect = !redirectTo.isEmpty() && request.path != redirectTo;
        const int answer = redirectTo.isEmpty() || redirect ? status : 200;
        const QByteArray reason = answer == 200 ? "OK" : "Status";
        const QByteArray location = redirect ? "Location: " + redirectTo + "\r\n" : QByteArray();
        socket->write("HTTP/1.1 " + QByteArray::number(answer) + " " + reason + "\r\n" + location +
                      "Content-Type: application/json\r\nContent-Length: " +
                      QByteArray::number(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply);
        // Closes after the queued bytes are written, so the reply is not cut short.
        socket->disconnectFromHost();
    }

    static QByteArray okHeader(const QByteArray &framing)
    {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + framing +
               "Connection: close\r\n\r\n";
    }
    static QByteArray lengthHeader(qint64 length)
    {
        return "Content-Length: " + QByteArray::number(length) + "\r\n";
    }

    // Counts a client that hangs up before it had the whole reply.
    void noteGone(QTcpSocket *socket)
    {
        // The whole property is set before the server closes by itself, so a hang-up counted here
        // came first.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (!socket->property("whole").toBool())
                ++clientsGone;
        });
    }

    // Writes the body in pieces of at most 64 KiB with the framing of the mode, keeping a
    // few pieces queued, never the whole body.
    void serveStream(QTcpSocket *socket)
    {
        static const QByteArray piece(64 * 1024, ' ');
        const bool chunked = mode != Mode::Huge;
        const bool endless = mode == Mode::EndlessChunk;
        socket->write(okHeader(chunked          ? QByteArray("Transfer-Encoding: chunked\r\n")
                               : announceLength ? lengthHeader(hugeSize)
                                                : QByteArray()));
        if (endless)
            socket->write("7fffffffffffffff\r\n");
        noteGone(socket);
        struct Stream {
            qint64 left;      // body bytes still to send
            qint64 chunkLeft; // of the chunk begun
        };
        // Shared by the copies of refill, because the streaming goes on from signals after this
        // function has returned.
        auto stream = std::make_shared<Stream>(Stream{hugeSize, 0});
        auto refill = [this, socket, stream, chunked, endless] {
            // Tops up the queue while fewer than 4 * 64 KiB = 256 KiB wait. A client that stops
            // reading thereby stops the writing, and memory stays bounded whatever hugeSize is.
            while ((endless || stream->left > 0) &&
                   socket->state() == QAbstractSocket::ConnectedState &&
                   socket->bytesToWrite() < 4 * piece.size()) {
                // Opens the next chunk with its size in hex: 1 MiB is written as 100000 and then
                // filled by 16 pieces.
                if (chunked && !endless && stream->chunkLeft == 0) {
                    stream->chunkLeft = qMin<qint64>(stream->left, 1024 * 1024);
                    socket->write(QByteArray::number(stream->chunkLeft, 16) + "\r\n");
                }
                const qint64 n = endless ? piece.size()
                                         : qMin<qint64>(chunked ? stream->chunkLeft : stream->left,
                                                        piece.size());
                if (socket->write(piece.constData(), n) != n)
                    break;
                bodyBytesSent += n;
                if (endless)
                    continue;
                stream->left -= n;
                if (chunked) {
                    stream->chunkLeft -= n;
                    // CRLF ends a chunk's data; after the last chunk, one of size 0 and an empty
                    // line end the body.
                    if (stream->chunkLeft == 0)
                        socket->write(stream->left == 0 ? "\r\n0\r\n\r\n" : "\r\n");
                }
            }
            // bytesWritten keeps firing while the queue drains, so the property makes the closing
            // happen once.
            if (!endless && stream->left == 0 && !socket->property("whole").toBool()) {
                socket->setProperty("whole", true);
                socket->disconnectFromHost();
            }
        };
        connect(socket, &QTcpSocket::bytesWritten, this, refill);
        refill();
    }

    // Sends the first byte after one interval, not at once: a reply of {} at 5000 ms goes out at 5
    // s and 10 s. The reply is read again at each tick, so it must stay unchanged until the last
    // byte.
    void serveDrip(QTcpSocket *socket)
    {
        socket->write(okHeader(lengthHeader(reply.size())));
        noteGone(socket);
        auto *timer = new QTimer(socket);
        timer->setInterval(dripInterval);
        connect(timer, &QTimer::timeout, socket, [this, socket, timer] {
            const qint64 at = socket->property("at").toLongLong();
            if (socket->state() != QAbstractSocket::ConnectedState || at >= reply.size()) {
                timer->stop();
                return;
            }
            socket->write(reply.mid(at, 1));
            ++bodyBytesSent;
            socket->setProperty("at", at + 1);
            if (at + 1 == reply.size()) {
                socket->setProperty("whole", true);
                socket->disconnectFromHost();
            }
        });
        timer->start();
    }

    QTcpServer m_server;
    QMap<QTcpSocket *, QByteArray> m_buffers;
};
