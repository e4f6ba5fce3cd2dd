// The secrets of a run, known by value. Every URL the run is given (each
// word of its command line, each file it opens, a redirect's target, a proxy
// setting) is split by the client's own parser (base/Url.h), and its login
// and every query and path-parameter value are kept, raw and decoded; a
// credential a provider loads is kept the same way. Every text that leaves
// the run (the message sink, the command lines outputs record, the network
// dump, a child program's lines) passes maskRunSecrets, which replaces each
// kept value wherever it stands, in every spelling: as given, decoded, or
// percent-encoded in either case. The credential names of maskSecrets
// (StringUtil.h) stay as a second net.
#pragma once

#include <string>

// Values shorter than this are not kept: a version, a count, "host" or
// "true" stand for too much other text to be replaced wherever they stand
// (the name net still masks them where a credential name gives them).
constexpr size_t kMinSecretLength = 6;

// Keeps the secrets of the URL text (a nested URL in a value too).
void registerUrlSecrets(const std::string& url);
// Keeps the secrets of every URL in every word: each "://" with its scheme,
// read to the end of the word and to each comma or quote in it (a read
// filter's list, a quoted value), so every reading of the word is covered.
void registerCommandLineSecrets(int argc, char* const* argv);
// Keeps one value (a credential a provider loaded), in all its spellings.
void registerSecret(const std::string& value);

// The text with every kept secret replaced by "***" and then masked by the
// name net (maskSecrets).
std::string maskRunSecrets(const std::string& text);

// The test hook QUORVANE_TEST_SECRET_NETS: "names" leaves the value net out,
// "values" the name net, so a test proves what each net catches alone. Read
// at the start of a run (the driver calls it), which says so once.
void readSecretNetsHook();
