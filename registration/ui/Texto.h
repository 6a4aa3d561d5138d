#pragma once
// Text below the windows is Windows-1252; the windows convert at their edge only.

#include <QString>
#include <QStringDecoder>
#include <QStringEncoder>
#include <string>
#include <string_view>

namespace korvex::cadastro {

inline QString fromCp(std::string_view cp1252) {
    QStringDecoder d("windows-1252");
    return d.decode(QByteArrayView(cp1252.data(), static_cast<qsizetype>(cp1252.size())));
}

inline std::string toCp(const QString& text) {
    QStringEncoder e("windows-1252");
    QByteArray b = e.encode(text);
    return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

// A text read as a hexadecimal identifier: -1 when it is empty, not hexadecimal or above
// 0xFFFF.
inline int hexOrMinusOne(const QString& text) {
    if (text.isEmpty() || text.size() > 8) return -1;
    int v = 0;
    for (QChar c : text) {
        int d = c >= '0' && c <= '9'   ? c.unicode() - '0'
                : c >= 'a' && c <= 'f' ? c.unicode() - 'a' + 10
                : c >= 'A' && c <= 'F' ? c.unicode() - 'A' + 10
                                       : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v > 0xFFFF ? -1 : v;
}

}  // namespace korvex::cadastro
