// The "QuorvaneCommandLine.<algo>" header definition that every VCF-writing
// algo adds: the program version, the UTC time and its command line.
#pragma once

#include <string>

class VCFHeader;

// commandLine is the plain text; it is quoted here.
void addCommandLineDef(VCFHeader& header, const std::string& algo, const std::string& commandLine);
