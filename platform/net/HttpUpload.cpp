#include "platform/net/HttpUpload.h"

#include "platform/foundation/Dispatch.h"
#include "platform/net/CurlTransfer.h"

#include <QFile>

// Threads: everything here runs on the owner's thread, except the two CurlTransfer events,
// which run on the transfer's thread and only queue calls to this object (the transfer is
// destroyed, and its thread ended, before this object goes).

HttpUpload::HttpUpload(QObject *parent) : QObject(parent) {}

HttpUpload::~HttpUpload()
{
    m_transfer.reset();
}

HttpUpload *HttpUpload::postMultipart(const QUrl &url, const QList<FormPart> &parts,
                                      const Options &options, QObject *parent)
{
    auto *upload = new HttpUpload(parent);
    std::vector<CurlTransfer::Part> form;
    form.reserve(size_t(parts.size()));
    for (const FormPart &part : parts) {
        CurlTransfer::Part field{part.name, part.fileName, part.contentType, part.body, nullptr};
        if (!part.filePath.isEmpty()) {
            auto file = std::make_unique<QFile>(part.filePath);
            if (!file->open(QIODevice::ReadOnly)) {
                HttpResult failed;
                failed.error = QNetworkReply::ContentNotFoundError;
                failed.errorString = part.filePath + QStringLiteral(": ") + file->errorString();
                QMetaObject::invokeMethod(
                    upload, [upload, failed] { upload->finish(failed); }, Qt::QueuedConnection);
                return upload;
            }
            if (file->size() < options.memoryThreshold)
                field.body = file->readAll();
            else
                field.file = std::move(file);
        }
        form.push_back(std::move(field));
    }

    CurlTransfer::Events events;
    events.progress = [upload](qint64 sent, qint64 total) {
        upload->m_sent.store(sent, std::memory_order_relaxed);
        upload->m_total.store(total, std::memory_order_relaxed);
        if (!upload->m_progressQueued.exchange(true, std::memory_order_acq_rel))
            postToThreadOf(upload, [upload] { upload->showProgress(); });
    };
    events.finished = [upload](HttpResult result) {
        postToThreadOf(upload, [upload, result = std::move(result)]() mutable {
            upload->finish(std::move(result));
        });
    };
    upload->m_transfer =
        std::make_unique<CurlTransfer>(url, std::move(form), options, std::move(events));
    return upload;
}

bool HttpUpload::stop(std::chrono::steady_clock::time_point deadline)
{
    m_finished = true; // a result the transfer handed over already is not delivered
    if (m_transfer && !m_transfer->stop(deadline))
        return false;
    m_transfer.reset();
    return true;
}

void HttpUpload::showProgress()
{
    // Taking the flag back acquires the values of every report that found it set.
    m_progressQueued.exchange(false, std::memory_order_acq_rel);
    const qint64 sent = m_sent.load(std::memory_order_relaxed);
    const qint64 total = m_total.load(std::memory_order_relaxed);
    if (sent == m_shownSent && total == m_shownTotal)
        return;
    m_shownSent = sent;
    m_shownTotal = total;
    emit progress(sent, total);
}

void HttpUpload::finish(HttpResult result)
{
    if (m_finished)
        return;
    m_finished = true;
    m_result = std::move(result);
    // The transfer's thread has handed over its last event and let go of the connection,
    // the request body and curl's buffers.
    m_transfer.reset();
    emit finished(m_result);
}
