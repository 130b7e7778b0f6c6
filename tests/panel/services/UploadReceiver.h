#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QTcpServer>
#include <QTcpSocket>

/** A tiny HTTP server on 127.0.0.1 that records each request and answers it with a set
    status and body (or never, when told to stay silent). With `redirectTo` set, a request
    for any other path is answered with `status` and a Location header naming it, and the
    request that follows there gets 200 and the body. */
class UploadReceiver : public QObject {
    Q_OBJECT
public:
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

    int status = 200;
    QByteArray reply = "{}";
    bool silent = false;
    QByteArray redirectTo;
    QList<Request> requests;
    int connections = 0;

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
        if (silent)
            return;
        const bool redirect = !redirectTo.isEmpty() && request.path != redirectTo;
        const int answer = redirectTo.isEmpty() || redirect ? status : 200;
        const QByteArray reason = answer == 200 ? "OK" : "Status";
        const QByteArray location = redirect ? "Location: " + redirectTo + "\r\n" : QByteArray();
        socket->write("HTTP/1.1 " + QByteArray::number(answer) + " " + reason + "\r\n" + location +
                      "Content-Type: application/json\r\nContent-Length: " +
                      QByteArray::number(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply);
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QMap<QTcpSocket *, QByteArray> m_buffers;
};
