/*
 * Checks option values against the values their table rows state, and refuses the rest with
 * InvalidArgument. The small functions at the top pass the row's text to the shared stated-values
 * grammar. checkRowValue is the entry for a whole value: a row with keys or a read filter is first
 * taken apart by checkRowKeys, or by checkRowFields when it has a field separator, and each part
 * is held against the sub-row that optionKeyRows builds for it. The whole value is then checked
 * against the row itself.
 */
#include "algo/algo/OptionValues.h"

#include "algo/algo/OptionParser.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/values/StatedValues.h"
#include "readdata/reads/ReadFilterRegistry.h"

std::string optionValuesStated(const char* values) { return statedValues(values); }

const char* optionValuesReason(const char* values) { return statedValuesReason(values); }

std::string optionValuesText(const char* values) { return statedValuesText(values); }

bool isRowKeyword(const OptionSpec& row, const char* value) { return isStatedKeyword(row.values, value); }

bool isRowSentinel(const OptionSpec& row, const char* value) { return isStatedSentinel(row.values, value); }

bool valueWithinRow(const OptionSpec& row, const char* value) {
    // A text that is no keyword may be a file name, so nothing can be refused here.
    if (row.file == OPT_KEYWORD_OR_FILE) return true;
    return withinStatedValues(row.values, value);
}

// Joins the row's own keys, a table ended by a null name, with the parameters of the read filter
// it names, each recast as an option row. The order matters to checkRowFields, which matches
// fields to rows by position.
std::vector<OptionSpec> optionKeyRows(const OptionSpec& row) {
    std::vector<OptionSpec> out;
    if (row.keys)
        for (const OptionSpec* k = row.keys; k->name; ++k) out.push_back(*k);
    if (!row.readFilter) return out;
    auto it = readFilterRegistry().find(row.readFilter);
    // This is a mistake in the option tables and not in the user's input, hence RuntimeError and
    // not InvalidArgument.
    if (it == readFilterRegistry().end() || !it->second->params.rows)
        throw RuntimeError(std::string("option ") + row.name + " names read filter " + row.readFilter +
                           ", which states no parameters");
    for (const ReadFilterParam* p = it->second->params.rows; p->name; ++p) {
        // Indexed by the parameter's kind, so the entries must stay in the order of that enum, and
        // a new kind needs an entry here.
        static const int kFiles[] = {OPT_NUMBER,      OPT_KEYWORD, OPT_TEXT, OPT_INPUT_FILE,
                                     OPT_OUTPUT_FILE, OPT_TEXT,    OPT_TEXT};
        OptionSpec k{p->name, p->kind == RF_FLAG ? 0 : 1, 0, nullptr, kFiles[p->kind], p->values};
        out.push_back(k);
    }
    return out;
}

namespace {

// Handles values whose parts are told apart by position, not by name. The form built from the key
// names serves only the message: keys a and b with separator ':' read "a:b".
void checkRowFields(const std::string& algo, const OptionSpec& row, const char* value) {
    const std::vector<OptionSpec> keys = optionKeyRows(row);
    std::string form;
    for (const OptionSpec& k : keys) form += (form.empty() ? "" : std::string(1, row.fields)) + k.name;
    std::vector<std::string> parts;
    const std::string s = value;
    // Empty fields are kept so that positions stay true: with ':' the text "5::7" gives "5", ""
    // and "7", and a trailing separator adds an empty last field. An empty value is one empty
    // field.
    for (size_t start = 0;;) {
        const size_t sep = s.find(row.fields, start);
        parts.push_back(s.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
        if (sep == std::string::npos) break;
        start = sep + 1;
    }
    if (parts.size() != keys.size())
        throw InvalidArgument(formatError(ERR_FMT("%s: --%s value %s is not %s: %zu fields, expected %zu\n"),
                                          algo.c_str(), row.name, value, form.c_str(), parts.size(), keys.size()));
    for (size_t i = 0; i < keys.size(); ++i) {
        const OptionSpec& k = keys[i];
        double v = 0;
        // valueWithinRow lets a text that is no number pass, so a number field with stated values
        // has to be proved a finite number here first.
        const bool malformed =
            k.file == OPT_NUMBER && k.values && readFiniteDouble(parts[i].c_str(), &v) != NumberText::Ok;
        if (malformed || !valueWithinRow(k, parts[i].c_str()))
            throw InvalidArgument(formatError(ERR_FMT("%s: --%s field %s value %s is not %s%s\n"), algo.c_str(),
                                              row.name, k.name, parts[i].c_str(), malformed ? "a number " : "",
                                              optionValuesText(k.values).c_str()));
    }
}

void checkRowKeys(const std::string& algo, const OptionSpec& row, const char* value) {
    if (row.fields) return checkRowFields(algo, row, value);
    const std::string s = value;
    size_t start = 0;
    for (;;) {
        const size_t comma = s.find(',', start);
        const std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // An item without '=' is passed over here. The split is at the first '=', so in "a=b=c"
        // the key is "a" and the value "b=c".
        const size_t eq = item.find('=');
        if (eq != std::string::npos) {
            const std::string key = item.substr(0, eq), v = item.substr(eq + 1);
            const std::vector<OptionSpec> keys = optionKeyRows(row);
            // Points into the local keys vector, so it must not outlive this block. If a name
            // occurs twice, the later row wins.
            const OptionSpec* k = nullptr;
            for (const OptionSpec& r : keys)
                if (key == r.name) k = &r;
            if (!k) {
                std::string names;
                for (const OptionSpec& n : keys) names += std::string(names.empty() ? "" : ", ") + n.name;
                throw InvalidArgument(formatError(ERR_FMT("%s: --%s key %s is unknown, expected one of %s\n"),
                                                  algo.c_str(), row.name, key.c_str(), names.c_str()));
            }
            // An empty value, as in "key=", is accepted without a look at the key's row.
            if (!v.empty() && !valueWithinRow(*k, v.c_str()))
                throw InvalidArgument(formatError(ERR_FMT("%s: --%s key %s value %s is not %s\n"), algo.c_str(),
                                                  row.name, key.c_str(), v.c_str(), optionValuesText(k->values).c_str()));
        }
        if (comma == std::string::npos) return;
        start = comma + 1;
    }
}

}  // namespace

void checkRowValue(const std::string& algo, const OptionSpec& row, const char* value) {
    // Parts come first, so a bad key or field is reported by its own name before the value as a
    // whole is judged.
    if (row.keys || row.readFilter) checkRowKeys(algo, row, value);
    if (valueWithinRow(row, value)) return;
    throw InvalidArgument(formatError(ERR_FMT("%s: --%s value %s is not %s\n"), algo.c_str(), row.name, value,
                                      optionValuesText(row.values).c_str()));
}
