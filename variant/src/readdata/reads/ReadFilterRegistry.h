// Builders of the filter kinds and the registry that maps filter names to
// them, filled by static builders before main.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "readdata/reads/ReadFilter.h"

// "number", "keyword", "text", "input", "output" or "flag".
const char* readFilterParamKindName(int kind);

// Refuses (InvalidArgument, naming the filter kind) an item of args whose
// name is none of the table's, naming the parameters there are; a flag
// given a value, any other parameter given none; and a value outside its
// parameter's values, naming the parameter, the value and the values. A
// value that is no number where numbers are stated is the filter's own to
// refuse. Nothing for a null table or null args.
void checkReadFilterParams(const std::string& filter, const ReadFilterParams& params, const char* args);

class ReadFilterBuilder {
public:
    explicit ReadFilterBuilder(const char* category, const ReadFilterParams& params = ReadFilterParams())
        : category(category ? category : ""), params(params) {}
    virtual ~ReadFilterBuilder() {}

    // A new instance named name with args applied, or null when setOptions
    // rejected them.
    virtual std::unique_ptr<ReadFilter> create(const char* name, const char* args) = 0;
    virtual void printHelp(const char* name) = 0;
    // True when the category is empty or does not begin with '_'.
    virtual bool listed() const { return category.empty() || category[0] != '_'; }

    std::string category;  // the filter's own name, or "__INTERNAL__" for hidden kinds
    ReadFilterParams params;
};

typedef std::map<std::string, ReadFilterBuilder*> ReadFilterRegistry;

// The process-wide registry (made on first use, so static builders may
// register from any translation unit). The builders are not owned.
ReadFilterRegistry& readFilterRegistry();

// Sets the entry of name to builder; a later registration replaces an earlier.
void registerReadFilter(const char* name, ReadFilterBuilder* builder);

// The builder of T: T(name) makes an instance with its defaults, T::setOptions
// takes the option string (held to params first) and T::printUsage(name)
// prints its help.
template <class T>
class TemplateReadFilterBuilder : public ReadFilterBuilder {
public:
    TemplateReadFilterBuilder(const char* name, const char* category, const ReadFilterParams& params)
        : ReadFilterBuilder(category, params), kind_(name) {
        registerReadFilter(name, this);
    }
    std::unique_ptr<ReadFilter> create(const char* name, const char* args) override {
        checkReadFilterParams(kind_, params, args);
        // setOptions may throw (a name database that cannot be opened).
        std::unique_ptr<T> f(new T(name));
        if (!f->setOptions(args)) return nullptr;
        return f;
    }
    void printHelp(const char* name) override { T::printUsage(name); }

private:
    std::string kind_;
};

// A filter from a specification NAME or NAME,ARGS (ARGS "" when the comma is
// last, null without a comma). Prints "Unknown ReadFilter %s\n" and returns
// null for an unregistered name; otherwise what the builder makes of it.
std::unique_ptr<ReadFilter> makeReadFilter(const char* spec);

// The help topic "read_filter": words[0] is the topic; with no further word
// the list of listed filters, else the help of each named registered filter.
void readFilterHelp(int count, char** words);

// Hidden help: "filter<TAB>--read_filter<TAB>parameter<TAB>kind<TAB>values<TAB>reason"
// on standard output for every parameter of every registered filter kind (or
// of the kinds named in words[1 ..)), as the option keys are listed, so that
// tests walk the parameters by what they take.
void printReadFilterParams(int count, char** words);
