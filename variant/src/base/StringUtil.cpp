#include "base/StringUtil.h"

#include <cstdarg>
#include <cstdio>

std::vector<std::string> splitByChar(const std::string& text, char separator) {
    std::vector<std::string> items;
    size_t pos = 0;
    for (;;) {
        size_t hit = text.find(separator, pos);
        if (hit == std::string::npos) {
            items.emplace_back(text, pos);
            break;
        }
        items.emplace_back(text, pos, hit - pos);
        pos = hit + 1;
    }
    return items;
}

std::string joinWithChar(const std::vector<std::string>& items, char separator) {
    std::string text;
    for (const std::string& item : items) {
        if (!text.empty()) text += separator;
        text += item;
    }
    return text;
}

void splitKeyValuesByChar(const std::string& text, std::map<std::string, std::string>& map,
                          char itemSeparator, char keyValueSeparator) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(itemSeparator, pos);
        if (end == std::string::npos) end = text.size();
        size_t kv = text.find(keyValueSeparator, pos);
        if (kv != std::string::npos && kv < end) {
            map.emplace(text.substr(pos, kv - pos), text.substr(kv + 1, end - kv - 1));
        } else {
            map.emplace(text.substr(pos, end - pos), std::string());
        }
        pos = end + 1;
    }
}

void appendf(std::string& out, const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return;
    if (size_t(n) < sizeof buf) {
        out.append(buf, size_t(n));
        return;
    }
    std::string big(size_t(n) + 1, '\0');
    va_start(ap, format);
    vsnprintf(&big[0], big.size(), format, ap);
    va_end(ap);
    out.append(big.data(), size_t(n));
}
