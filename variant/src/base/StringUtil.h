// Splitting and joining at a single separator character.
#pragma once

#include <map>
#include <string>
#include <vector>

// The byte upper-cased as the C locale does (a to z only), without the library
// call per byte that hot base comparisons cannot afford.
inline unsigned char asciiUpper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

// Every piece between separators, empty ones included: "" gives {""} and
// "a,b," gives {"a", "b", ""}. Nothing is trimmed.
std::vector<std::string> splitByChar(const std::string& text, char separator);

// A separator goes before an item only once the text built so far is
// non-empty: leading empty items vanish, later empty ones are kept.
std::string joinWithChar(const std::vector<std::string>& items, char separator);

// "k=v&k2&..." into map: the key runs to the first key-value separator (the
// value keeps any further ones); an item without one has an empty value. The
// first value of a key wins, also over entries already in map. A trailing
// item separator adds nothing; an empty item elsewhere adds the empty key.
void splitKeyValuesByChar(const std::string& text, std::map<std::string, std::string>& map,
                          char itemSeparator, char keyValueSeparator);

// Appends the printf-style text to out, whatever its length.
void appendFormat(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// True when the text holds a control byte other than a tab, line end, form
// feed or vertical tab (NUL, the gzip magic...): binary data, not text, and
// never to be echoed in a message.
bool holdsBinaryBytes(const std::string& text);

// The text with the secrets of a URL replaced by "***": the password of its
// user information ("user:***@"), a login without one whole ("***@": a token
// given as the login), the values of credential query parameters
// ("X-Amz-Signature=***", "sig=***", "token=***", ...); other text as it is.
// The name of a query parameter counts as a credential when, percent-decoded
// and in any case, it holds "signature", "credential", "token", "secret",
// "password" or "passwd", or is "sig", "key", "api_key", "apikey" or an access
// key id; parameters are separated by '&' or ';'.
std::string maskURLPassword(const std::string& text);
// The text with every URL in it (a scheme, "://", up to white space, a quote
// or an angle bracket) masked as maskURLPassword does: what any message,
// header line or dump shows of a URL.
std::string maskSecrets(const std::string& text);

// The name of a file beside `path` with `suffix` added (an index beside its
// data): a URL keeps its name's path parameters, query and fragment after
// the suffix, so the index of "https://h/a.bam?sv=1&sig=S" is looked for at
// "https://h/a.bam.bai?sv=1&sig=S" and that of "https://h/a.bam;sig=S" at
// "https://h/a.bam.bai;sig=S".
std::string withSuffix(const std::string& path, const char* suffix);

// The value of a hexadecimal digit, or -1.
int hexDigitValue(char c);
// %XX escapes decoded; anything else copied.
std::string uriDecode(const std::string& text);

// Appends one word of a command line as outputs record it: a newline, tab or
// carriage return becomes \n, \t or \r, so the line stays one header line;
// the run's secrets are masked as maskRunSecrets does (base/RunSecrets.h).
void appendCommandWord(std::string& line, const char* word);
// What in a text from an input would end the header line it goes into (or,
// with `field`, the tab-separated field) early: "a newline", "a carriage
// return", "a NUL byte" or, for a field, "a tab"; null when none. Every
// writer of VCF, SAM and table header lines refuses such a text with it (the
// command lines escape these characters instead, appendCommandWord). The
// writers' last guards pass carriageReturn false: a carriage return ends no
// line for a VCF or SAM reader, and one that ends a line of a CRLF input
// still passes through as before.
const char* headerTextBreak(const std::string& text, bool field, bool carriageReturn = true);

// Appends " " and each word, as appendCommandWord does.
void appendCommandWords(std::string& line, int count, char* const* words);
