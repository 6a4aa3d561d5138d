/*
 * Converts between Windows-1252 byte strings and QString, using Qt's codec when it is available
 * and the library's own converters otherwise, and finds files in the Imagens folder.
 */
#include "receiver/ui/UiText.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStringEncoder>

#include "common/util/Cp1252.h"

namespace korvex::ui {

QString qs(std::string_view cp1252) {
    QStringDecoder dec("windows-1252");
    if (!dec.isValid()) return QString::fromStdString(cp1252ToUtf8(cp1252));
    return dec.decode(QByteArrayView(cp1252.data(), static_cast<qsizetype>(cp1252.size())));
}

std::string cp(const QString& text) {
    QStringEncoder enc("windows-1252");
    if (!enc.isValid()) return utf8ToCp1252(text.toStdString());
    QByteArray b = enc.encode(text);
    return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

QString imageFile(const QString& name) {
    // The working directory's Imagens folder wins; otherwise the path under the executable's
    // folder is returned whether or not the file exists.
    const QString local = "Imagens/" + name;
    if (QFileInfo::exists(local)) return QFileInfo(local).absoluteFilePath();
    return QCoreApplication::applicationDirPath() + "/Imagens/" + name;
}

}  // namespace korvex::ui
