/*
 * Builds one structured header definition per algo through VCFHeader::addDef, so a repeated call
 * for the same algo replaces the earlier version, date and command line instead of adding a line.
 */
#include "readdata/vcf/VCFCommandLine.h"

#include <cstdio>
#include <ctime>

#include "base/Version.h"
#include "readdata/vcf/VCFHeader.h"

void addCommandLineDef(VCFHeader& header, const std::string& algo, const std::string& commandLine) {
    char stamp[24], date[32];
    const time_t now = time(nullptr);
    struct tm tmv;
    gmtime_r(&now, &tmv);
    strftime(stamp, sizeof stamp, "%FT%TZ", &tmv);
    // addDef stores values as given, so the quotes are put on here.
    snprintf(date, sizeof date, "\"%s\"", stamp);
    const std::string section = "QuorvaneCommandLine." + algo;
    const std::string version = std::string("\"") + kVersionText + "\"";
    header.addDef(section.c_str(), algo.c_str(), "Version", version.c_str(), "Date", date, "CommandLine",
                  VCFHeader::quoteValue(commandLine).c_str(), nullptr);
}
