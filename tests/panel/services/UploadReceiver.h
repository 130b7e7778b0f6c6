#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>

/** A tiny HTTP server on 127.0.0.1 that records each request and answers it the way its
    mode says. With `redirectTo` set, a request for any other path is answered with `status`
    and a Location header naming it, and the request that follows there gets 200 and the
    body. */
class UploadReceiver : public QObject {
    Q_OBJECT
public:
    enum class Mode {
        Answer, // `status` and `reply`
        Silent, // never answers
        Huge,   // 200 and `hugeSize` bytes, as fast as the client takes them
        Drip,   // 200, `reply` announced whole, then one byte of it every `dripInterval`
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
    qint64 bodyBytesSent = 0; // Huge and Drip: body bytes handed to the socket so far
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
        m_server.listen(QHostAddress::LocalHost, 0);
    }

    QString baseUrl() const
    {
        return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort());
    }

    static QList<Part> parseMultipart(const QByteArray &contentType, const QByteArray &body)
    {
        QList<Part> parts;
        const int at = contentType.indexOf("boundary=");
        if (at < 0)
            return parts;
        QByteArray boundary = contentType.mid(at + 9);
        if (boundary.startsWith('"'))
            boundary = boundary.mid(1, boundary.indexOf('"', 1) - 1);
        const QByteArray delimiter = "--" + boundary;
        qsizetype pos = body.indexOf(delimiter);
        while (pos >= 0) {
            pos += delimiter.size();
            if (body.mid(pos, 2) == "--")
                break;
            pos += 2; // CRLF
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
            pos = next + 2;
        }
        return parts;
    }

private:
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
        const qsizetype length = request.headers.value("content-length").toLongLong();
        if (buffer.size() < end + 4 + length)
            return;
        request.body = buffer.mid(end + 4, length);
        request.parts = parseMultipart(request.headers.value("content-type"), request.body);
        requests.append(request);
        m_buffers.remove(socket);
        switch (mode) {
        case Mode::Silent:
            return;
        case Mode::Huge:
            serveHuge(socket);
            return;
        case Mode::Drip:
            serveDrip(socket);
            return;
        case Mode::Answer:
            break;
        }
        const bool redirect = !redirectTo.isEmpty() && request.path != redirectTo;
        const int answer = redirectTo.isEmpty() || redirect ? status : 200;
        const QByteArray reason = answer == 200 ? "OK" : "Status";
        const QByteArray location = redirect ? "Location: " + redirectTo + "\r\n" : QByteArray();
        socket->write("HTTP/1.1 " + QByteArray::number(answer) + " " + reason + "\r\n" + location +
                      "Content-Type: application/json\r\nContent-Length: " +
                      QByteArray::number(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply);
        socket->disconnectFromHost();
    }

    static QByteArray okHeader(qint64 length, bool announce)
    {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" +
               (announce ? "Content-Length: " + QByteArray::number(length) + "\r\n"
                         : QByteArray()) +
               "Connection: close\r\n\r\n";
    }

    // Counts a client that hangs up before it had the whole reply.
    void noteGone(QTcpSocket *socket)
    {
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (!socket->property("whole").toBool())
                ++clientsGone;
        });
    }

    // Keeps a few chunks queued, never the whole body.
    void serveHuge(QTcpSocket *socket)
    {
        static const QByteArray chunk(64 * 1024, ' ');
        socket->write(okHeader(hugeSize, announceLength));
        socket->setProperty("left", hugeSize);
        noteGone(socket);
        auto refill = [this, socket] {
            qint64 left = socket->property("left").toLongLong();
            while (left > 0 && socket->state() == QAbstractSocket::ConnectedState &&
                   socket->bytesToWrite() < 4 * chunk.size()) {
                const qint64 n = qMin<qint64>(left, chunk.size());
                if (socket->write(chunk.constData(), n) != n)
                    break;
                left -= n;
                bodyBytesSent += n;
            }
            socket->setProperty("left", left);
            if (left == 0 && !socket->property("whole").toBool()) {
                socket->setProperty("whole", true);
                socket->disconnectFromHost();
            }
        };
        connect(socket, &QTcpSocket::bytesWritten, this, refill);
        refill();
    }

    void serveDrip(QTcpSocket *socket)
    {
        socket->write(okHeader(reply.size(), true));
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
