/*
 * Parses JSON text with stricter rules than the library's and rewords the library's errors for
 * users. Parsing takes two passes over the same text: the first looks only for repeated keys, the
 * second builds the value and reports bad syntax, so input is held whole before either starts. A
 * separate counting pass measures a text against bounds without building anything, for use before
 * a parse. The error functions work on the library's message wording, so a change in that wording
 * makes them fall back to the plainer text.
 */
#include "base/JsonParse.h"

#include "base/ErrorFormat.h"

#include <cstring>
#include <istream>
#include <set>
#include <sstream>
#include <vector>

namespace {

// Counts values, containers and nesting, keeping nothing; false past a
// bound stops the parser there.
struct CostCounter {
    using json = nlohmann::json;
    // Held by reference, so the bounds must outlive the counter.
    const JsonBounds& bounds;
    uint64_t values = 0, containers = 0, depth = 0;
    const char* past = nullptr;

    // Keys and containers count as values too: {"a":[1,2]} comes to 5 values (object, key, array,
    // 1 and 2), 2 containers and depth 2.
    bool value() {
        if (++values <= bounds.values) return true;
        past = "values";
        return false;
    }
    // Only the first bound passed is named, as the false returned here ends the parse.
    bool open() {
        if (!value()) return false;
        if (++containers > bounds.containers) past = "containers";
        else if (++depth > bounds.depth) past = "depth";
        return !past;
    }
    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(json::number_integer_t) { return value(); }
    bool number_unsigned(json::number_unsigned_t) { return value(); }
    bool number_float(json::number_float_t, const json::string_t&) { return value(); }
    bool string(json::string_t&) { return value(); }
    bool binary(json::binary_t&) { return value(); }
    bool start_object(std::size_t) { return open(); }
    bool key(json::string_t&) { return value(); }
    bool end_object() { return --depth, true; }
    bool start_array(std::size_t) { return open(); }
    bool end_array() { return --depth, true; }
    // Leaves past null, so malformed text is no cost fault; its syntax is left to the real parse.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// Refuses a key that an object holds twice: the library keeps the last and
// a file's earlier value (a whole section, say) would be lost without a word.
// A pass of its own before the parse: the library's parse with a callback
// copies its stack of values for every value, which is quadratic in the
// members of one array.
class DuplicateKeyCheck {
public:
    using json = nlohmann::json;
    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(json::number_integer_t) { return value(); }
    bool number_unsigned(json::number_unsigned_t) { return value(); }
    bool number_float(json::number_float_t, const json::string_t&) { return value(); }
    bool string(json::string_t&) { return value(); }
    bool binary(json::binary_t&) { return value(); }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // The parser gives keys only inside an object, so frames_ has a top. In {"a":{"b":1,"b":2}}
    // the inner frame is named "a" and the second "b" is refused as "a/b". Containers inside an
    // array have no name and leave no part in the path.
    bool key(json::string_t& key) {
        Frame& f = frames_.back();
        if (!f.keys.insert(key).second) {
            std::string path;
            for (const Frame& g : frames_)
                if (!g.name.empty()) path += g.name + "/";
            throw json::parse_error::create(117, 0,
                                            "duplicate key \"" + path + key + "\": an object holds each key once",
                                            nullptr);
        }
        // Remembered until the next event: a container that opens takes it as its name, a plain
        // value clears it.
        pending_ = key;
        return true;
    }
    // The parse that follows names the fault and where it is.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    static void run(const char* begin, const char* end) {
        DuplicateKeyCheck check;
        // The last argument lets text follow the first value without complaint here; the full
        // parse afterwards refuses it.
        json::sax_parse(begin, end, &check, json::input_format_t::json, false);
    }

private:
    struct Frame {
        std::set<std::string> keys;
        std::string name;  // the key the container is the value of
    };
    // Clearing keeps a key from naming some later container that it does not belong to.
    bool value() {
        pending_.clear();
        return true;
    }
    bool open(bool) {
        frames_.push_back({{}, pending_});
        pending_.clear();
        return true;
    }
    bool close() {
        if (!frames_.empty()) frames_.pop_back();
        return true;
    }
    std::vector<Frame> frames_;
    std::string pending_;
};

}  // namespace

// The check must come first, since the parsed value no longer shows that a key was repeated.
nlohmann::json parseJson(const char* begin, const char* end) {
    DuplicateKeyCheck::run(begin, end);
    return nlohmann::json::parse(begin, end);
}

nlohmann::json parseJson(const std::string& text) { return parseJson(text.data(), text.data() + text.size()); }

// The text must end with a zero byte and not be null, as strlen measures it.
nlohmann::json parseJson(const char* text) { return parseJson(text, text + std::strlen(text)); }

// Two passes need the text twice and a stream can be read once, so it is copied into a string. A
// stream without a buffer is treated as empty text.
nlohmann::json parseJson(std::istream& in) {
    std::ostringstream text;
    if (in.rdbuf()) text << in.rdbuf();
    return parseJson(text.str());
}

// Both kinds of failure end as a discarded value: the key check throws and is caught below, while
// the parse is told by its last argument not to throw. Callers must test is_discarded() before
// using the result.
nlohmann::json parseJsonOrDiscarded(const std::string& text) {
    try {
        DuplicateKeyCheck::run(text.data(), text.data() + text.size());
        return nlohmann::json::parse(text.data(), text.data() + text.size(), nullptr, false);
    } catch (const nlohmann::json::parse_error&) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
}

namespace {

std::string withArticle(const std::string& kind) {
    if (kind == "null") return kind;
    // The 'x' stands in for an empty kind, because strchr would find the zero byte at the end of
    // the vowel list and choose "an".
    return (strchr("aeiou", kind.empty() ? 'x' : kind[0]) ? "an " : "a ") + kind;
}

// The text between the quote right after `lead` and the last quote, and
// what follows it.
bool quoted(const std::string& text, const std::string& lead, std::string& inside, std::string& after) {
    if (text.compare(0, lead.size(), lead) != 0) return false;
    const size_t open = lead.size();
    if (open >= text.size() || text[open] != '\'') return false;
    // The last quote is taken because the quoted text may hold quotes itself: "key 'it's' not
    // found" gives it's inside and " not found" after. With a single quote in the text both
    // searches meet and the match fails.
    const size_t close = text.rfind('\'');
    if (close == open) return false;
    inside = text.substr(open + 1, close - open - 1);
    after = text.substr(close + 1);
    return true;
}

}  // namespace

nlohmann::json jsonTextList(const std::vector<std::string>& items) {
    // Begun as an array so that an empty list gives [] and not null.
    nlohmann::json list = nlohmann::json::array();
    for (const std::string& item : items) list.push_back(item);
    return list;
}

// Worded like the library's own type errors, so jsonErrorText rewrites it in the same way: an
// array here reads "should be an object, not an array".
void requireJsonObject(const nlohmann::json& value) {
    if (!value.is_object())
        throw nlohmann::json::type_error::create(302, std::string("type must be object, but is ") + value.type_name(),
                                                 &value);
}

// Peels the message from the front, first the bracketed tag, then the field, and tries the known
// wordings on what is left. For "(/a) type must be number, but is string" the result is "field /a
// should be a number, not a string".
std::string jsonErrorText(const nlohmann::json::exception& e) {
    std::string text = e.what();
    const size_t tag = text.find("] ");
    if (text.compare(0, 1, "[") == 0 && tag != std::string::npos) text.erase(0, tag + 2);
    // The field, as the library's diagnostics name it: "(/a/b) ".
    std::string field;
    if (text.compare(0, 1, "(") == 0) {
        const size_t close = text.find(") ");
        if (close != std::string::npos) {
            field = text.substr(1, close - 1);
            text.erase(0, close + 2);
        }
    }
    // The library names no field for the document itself.
    const std::string where = field.empty() ? std::string("the document") : "field " + echoedText(field, 120);
    std::string inside, after;
    if (const auto* p = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
        text = jsonParseErrorText(*p);
        // "...; last read: '<token>'": the token is the file's own text.
        const size_t last = text.find("last read: '");
        if (last != std::string::npos) {
            // 12 is the length of "last read: '", so from is the token's first character. If the
            // only quote is the opening one, to lies before from and the rest of the text is the
            // token.
            const size_t from = last + 12;
            const size_t to = text.rfind('\'');
            const std::string token = to != std::string::npos && to >= from ? text.substr(from, to - from)
                                                                             : text.substr(from);
            text = text.substr(0, from) + echoedText(token) + "'";
        }
        // This second pass does not alter the token's escapes, as a backslash is not itself
        // escaped.
        return echoedText(text, 400);
    }
    if (quoted(text, "number overflow parsing ", inside, after))
        return "the number " + echoedText(inside, 40) + " is past the range of a double";
    static const char kType[] = "type must be ";
    if (text.compare(0, sizeof kType - 1, kType) == 0) {
        const size_t but = text.find(", but is ");
        if (but != std::string::npos) {
            const std::string want = text.substr(sizeof kType - 1, but - (sizeof kType - 1));
            // 9 is the length of ", but is ".
            const std::string got = text.substr(but + 9);
            return where + " should be " + withArticle(want) + ", not " + withArticle(got);
        }
    }
    // A key looked up in a value of another kind.
    for (const char* lookup : {"cannot use at() with ", "cannot use operator[] with a string argument with "})
        if (text.compare(0, strlen(lookup), lookup) == 0)
            return where + " should be an object, not " + withArticle(text.substr(strlen(lookup)));
    // With field /a, "key 'b' not found" becomes "field /a/b is missing"; without a field it
    // becomes "field /b is missing".
    if (quoted(text, "key ", inside, after) && after == " not found")
        return (field.empty() ? std::string("field /") : where + "/") + echoedText(inside) + " is missing";
    if (!field.empty()) text = where + ": " + text;
    return echoedText(text, 400);
}

std::string jsonParseErrorText(const nlohmann::json::parse_error& e) {
    std::string text = e.what();
    const size_t tag = text.find("] ");
    if (text.compare(0, 1, "[") == 0 && tag != std::string::npos) text.erase(0, tag + 2);
    static const char kLead[] = "parse error ";
    if (text.compare(0, sizeof kLead - 1, kLead) == 0) text.erase(0, sizeof kLead - 1);
    // No position: the refusal of a duplicate key names the key instead.
    static const char kBare[] = "parse error: ";
    if (text.compare(0, sizeof kBare - 1, kBare) == 0) text.erase(0, sizeof kBare - 1);
    return text;
}

// An empty result means that no bound was passed before the text ended or its syntax broke, not
// that the text is valid JSON. Reaching a bound exactly is allowed: with a depth bound of 2, [[1]]
// passes and [[[1]]] does not.
std::string jsonCostFault(const char* begin, const char* end, const JsonBounds& bounds) {
    CostCounter counter{bounds};
    nlohmann::json::sax_parse(begin, end, &counter, nlohmann::json::input_format_t::json, false);
    if (!counter.past) return std::string();
    const std::string past = counter.past;
    if (past == "depth") return "it nests deeper than " + std::to_string(bounds.depth) + " levels";
    if (past == "containers")
        return "it holds more than " + std::to_string(bounds.containers) + " objects and arrays";
    return "it holds more than " + std::to_string(bounds.values) + " values";
}
