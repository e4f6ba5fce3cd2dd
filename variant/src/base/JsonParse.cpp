#include "base/JsonParse.h"

#include <cstring>
#include <istream>
#include <sstream>

nlohmann::json parseJson(const char* begin, const char* end) { return nlohmann::json::parse(begin, end); }

nlohmann::json parseJson(const std::string& text) { return parseJson(text.data(), text.data() + text.size()); }

nlohmann::json parseJson(const char* text) { return parseJson(text, text + std::strlen(text)); }

nlohmann::json parseJson(std::istream& in) {
    std::ostringstream text;
    if (in.rdbuf()) text << in.rdbuf();
    return parseJson(text.str());
}

nlohmann::json parseJsonOrDiscarded(const std::string& text) {
    return nlohmann::json::parse(text.data(), text.data() + text.size(), nullptr, false);
}

std::string jsonParseErrorText(const nlohmann::json::parse_error& e) {
    std::string text = e.what();
    const size_t tag = text.find("] ");
    if (text.compare(0, 1, "[") == 0 && tag != std::string::npos) text.erase(0, tag + 2);
    static const char kLead[] = "parse error ";
    if (text.compare(0, sizeof kLead - 1, kLead) == 0) text.erase(0, sizeof kLead - 1);
    return text;
}
