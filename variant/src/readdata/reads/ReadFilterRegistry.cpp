/*
 * Maps filter names to builders, creates filters from "name,args" text, and checks or prints the
 * parameters that each builder states in its table. Builders enter one shared map, which creation,
 * help and the parameter listing all look names up in. The checker walks option text item by item
 * against a table and hands multi-field values to a helper; both report the first mismatch by
 * throwing InvalidArgument. Tables end at a row with a null name, and every loop over them relies
 * on that row.
 */
#include "readdata/reads/ReadFilterRegistry.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/proc/RunExit.h"
#include "base/values/StatedValues.h"

ReadFilterRegistry& readFilterRegistry() {
    // Built on the first call, so a registration made during static initialisation of another file
    // still finds a constructed map.
    static ReadFilterRegistry registry;
    return registry;
}

// Registering a name again replaces the earlier entry. The map holds plain pointers, so a builder
// must stay alive as long as lookups can reach it.
void registerReadFilter(const char* name, ReadFilterBuilder* builder) {
    readFilterRegistry()[name] = builder;
}

std::unique_ptr<ReadFilter> makeReadFilter(const char* spec) {
    // Only the first comma splits: "X,a=1,b=2" gives the name "X" and args "a=1,b=2". "X" alone
    // gives null args, while "X," gives an empty string.
    const char* comma = strchr(spec, ',');
    std::string name = comma ? std::string(spec, comma) : std::string(spec);
    const char* args = comma ? comma + 1 : nullptr;
    auto it = readFilterRegistry().find(name);
    if (it == readFilterRegistry().end()) {
        fprintf(stderr, "Unknown ReadFilter %s\n", name.c_str());
        return nullptr;
    }
    return it->second->create(name.c_str(), args);
}

void readFilterHelp(int count, char** words) {
    const ReadFilterRegistry& reg = readFilterRegistry();
    if (count <= 1) {
        fprintf(stderr, "\nAvailable read filters:\n");
        for (const auto& kv : reg)
            if (kv.second->listed()) fprintf(stderr, "  %s\n", kv.first.c_str());
        // The internal kinds are accepted by --read_filter too: name them.
        fprintf(stderr, "\nOther read filters:\n");
        for (const auto& kv : reg)
            if (!kv.second->listed()) fprintf(stderr, "  %s\n", kv.first.c_str());
        fprintf(stderr, "\nFor specific read filter help information, type\n");
        fprintf(stderr, "  driver --help read_filter read_filter_name\n");
        return;
    }
    // words[0] is skipped. Names are handled in order, so help for those before an unknown one is
    // already printed when RunExit is thrown.
    for (int i = 1; i < count; ++i) {
        auto it = reg.find(words[i]);
        if (it == reg.end()) {
            fprintf(stderr, "Unknown read filter %s\n", words[i]);
            throw RunExit(1);
        }
        it->second->printHelp(words[i]);
    }
}

// A kind outside the enum reads as "text".
const char* readFilterParamKindName(int kind) {
    switch (kind) {
        case RF_NUMBER: return "number";
        case RF_KEYWORD: return "keyword";
        case RF_TEXT: return "text";
        case RF_INPUT: return "input";
        case RF_OUTPUT: return "output";
        case RF_FLAG: return "flag";
        case RF_FIELDS: return "fields";
    }
    return "text";
}

std::string readFilterFieldsForm(const ReadFilterField* fields) {
    std::string form;
    for (const ReadFilterField* d = fields; d->name; ++d) {
        // The separator goes inside the brackets because an optional field is left out together
        // with it.
        std::string piece = std::string(d->name) + (d->separator ? std::string(1, d->separator) : "");
        form += d->optional ? "[" + piece + "]" : piece;
    }
    return form;
}

namespace {

// Holds each field of value to its values, then to the fields it may not
// exceed, so that the filter reads only numbers the table takes.
void checkReadFilterFields(const char* f, const char* key, const ReadFilterField* fields, const std::string& value) {
    const std::string form = readFilterFieldsForm(fields);
    std::vector<const ReadFilterField*> given;
    std::vector<int64_t> numbers;
    size_t start = 0;
    for (const ReadFilterField* d = fields; d->name; ++d) {
        std::string part;
        // A row with a separator must be followed by another field row, since d[1] is read below
        // both for its separator and for its name in the message.
        if (d->separator) {
            // A sign may start a field, never end the one before.
            const bool sign = start < value.size() && (value[start] == '-' || value[start] == '+');
            const size_t from = sign ? start + 1 : start;
            // Searching from after the sign lets "-5-10/20" with the form "[L-]M/N" give L the
            // text "-5" rather than an empty one.
            const size_t sep = value.find(d->separator, from);
            // A field left out when its separator first comes after the next one's.
            const bool absent = sep == std::string::npos ||
                                (d->optional && d[1].separator && value.find(d[1].separator, from) < sep);
            if (absent) {
                // start stays put, so the next field reads the same text. In "10/-20" the '-'
                // comes after the '/', so L is skipped, M takes "10" and N takes "-20".
                if (d->optional) continue;
                throw InvalidArgument(
                    formatError(ERR_FMT("read filter %s parameter %s value %s is not %s: no field %s\n"), f, key,
                                value.c_str(), form.c_str(), d[1].name));
            }
            part = value.substr(start, sep - start);
            start = sep + 1;
        } else {
            // The last field takes all the remaining text, so a surplus piece as in "10/20/3"
            // leaves "20/3", which fails as a number.
            part = value.substr(start);
        }
        int64_t v = 0;
        const NumberText t = readWholeInt64(part.c_str(), INT64_MIN, INT64_MAX, &v);
        // Past int64 is outside any stated range.
        if (t != NumberText::Ok || !withinStatedValues(d->values, part.c_str()))
            throw InvalidArgument(formatError(ERR_FMT("read filter %s parameter %s field %s value %s is not %s%s\n"), f,
                                              key, d->name, part.c_str(),
                                              t == NumberText::NotANumber ? "an integer " : "",
                                              statedValuesText(d->values).c_str()));
        given.push_back(d);
        numbers.push_back(v);
    }
    // Runs once all fields are parsed, because a limit is always a later field. Equal values pass,
    // and a field that was left out is in neither list, so it is not compared.
    for (size_t i = 0; i < given.size(); ++i)
        for (size_t j = i + 1; j < given.size(); ++j)
            if (given[i]->atMost && !strcmp(given[i]->atMost, given[j]->name) && numbers[i] > numbers[j])
                throw InvalidArgument(formatError(
                    ERR_FMT("read filter %s parameter %s field %s value %lld is above field %s value %lld\n"), f, key,
                    given[i]->name, (long long)numbers[i], given[j]->name, (long long)numbers[j]));
}

}  // namespace

// Checks the option text only and changes nothing. A null table or null args passes at once;
// otherwise the first bad item throws.
void checkReadFilterParams(const std::string& filter, const ReadFilterParams& params, const char* args) {
    if (!params.rows || !args) return;
    const char* f = filter.c_str();
    const std::string s = args;
    size_t start = 0;
    // With "a=1,b=2" start goes 0, 4, then 8, which is past the size of 7 and ends the loop. Since
    // the split comes first, a value cannot contain a separator: the text after it is looked up as
    // a parameter of its own.
    while (start <= s.size()) {
        size_t end = s.find_first_of(params.separators, start);
        if (end == std::string::npos) end = s.size();
        const std::string item = s.substr(start, end - start);
        start = end + 1;
        // An empty item is the filter's to judge, as an empty value is.
        if (item.empty()) continue;
        // Only the first '=' divides the item, so a value may hold more of them. Without one,
        // substr takes the whole item as the key, which is how a flag is matched.
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const ReadFilterParam* p = params.rows;
        while (p->name && key != p->name) ++p;
        if (!p->name) {
            // A table whose first row is the end row means that the filter takes no parameters,
            // unlike a null table, which turns the check off.
            if (!params.rows->name)
                throw InvalidArgument(formatError(ERR_FMT("read filter %s takes no parameters, given %s\n"), f,
                                                  item.c_str()));
            std::string names;
            for (const ReadFilterParam* n = params.rows; n->name; ++n)
                names += std::string(names.empty() ? "" : ", ") + n->name;
            throw InvalidArgument(formatError(ERR_FMT("read filter %s parameter %s is unknown, expected one of %s\n"),
                                              f, key.c_str(), names.c_str()));
        }
        if (p->kind == RF_FLAG) {
            // Even "name=" with nothing after it is refused for a flag.
            if (eq != std::string::npos)
                throw InvalidArgument(formatError(ERR_FMT("read filter %s parameter %s takes no value, given %s\n"),
                                                  f, key.c_str(), item.c_str()));
            continue;
        }
        if (eq == std::string::npos)
            throw InvalidArgument(formatError(ERR_FMT("read filter %s parameter %s has no value, expected %s=VALUE\n"),
                                              f, key.c_str(), key.c_str()));
        const std::string value = item.substr(eq + 1);
        if (p->kind == RF_FIELDS) {
            checkReadFilterFields(f, key.c_str(), p->fields, value);
            continue;
        }
        // Text and file values pass unchecked here, and so does an empty number or keyword.
        if ((p->kind == RF_NUMBER || p->kind == RF_KEYWORD) && !value.empty() &&
            !withinStatedValues(p->values, value.c_str()))
            throw InvalidArgument(formatError(ERR_FMT("read filter %s parameter %s value %s is not %s\n"), f,
                                              key.c_str(), value.c_str(), statedValuesText(p->values).c_str()));
    }
}

void printReadFilterParams(int count, char** words) {
    const ReadFilterRegistry& reg = readFilterRegistry();
    // The offset skips words[0] but stays 0 for a count of 0, which keeps the range valid. With no
    // names given, every registered kind is listed.
    std::vector<std::string> kinds(words + (count > 0 ? 1 : 0), words + count);
    if (kinds.empty())
        for (const auto& kv : reg) kinds.push_back(kv.first);
    for (const std::string& kind : kinds) {
        auto it = reg.find(kind);
        // An unknown name, or a kind with a null table, is passed over without a message.
        if (it == reg.end() || !it->second->params.rows) continue;
        for (const ReadFilterParam* p = it->second->params.rows; p->name; ++p) {
            // Lines are tab-separated. A plain parameter and the "fields" line have six columns,
            // the latter with an empty last one; a "field" line has eight, adding its place in the
            // form and its limit.
            if (p->kind != RF_FIELDS) {
                printf("%s\t--read_filter\t%s\t%s\t%s\t%s\n", kind.c_str(), p->name, readFilterParamKindName(p->kind),
                       statedValues(p->values).c_str(), statedValuesReason(p->values));
                continue;
            }
            // The form, then a line per field: its place in the form and the
            // field it may not exceed.
            printf("%s\t--read_filter\t%s\tfields\t%s\t\n", kind.c_str(), p->name,
                   readFilterFieldsForm(p->fields).c_str());
            for (const ReadFilterField* d = p->fields; d->name; ++d) {
                // The empty second row ends this one-field table, so the form printed is that
                // field's piece alone, such as "[L-]".
                const ReadFilterField one[] = {*d, {}};
                printf("%s\t--read_filter\t%s\tfield\t%s\t%s\t%s\t%s\n", kind.c_str(), p->name,
                       statedValues(d->values).c_str(), statedValuesReason(d->values),
                       readFilterFieldsForm(one).c_str(), d->atMost ? d->atMost : "");
            }
        }
    }
    fflush(stdout);
}
