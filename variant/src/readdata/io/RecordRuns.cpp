/*
 * Thin wrappers that fix the open mode: "w" for scratch runs, "r" for reading back.
 */
#include "readdata/io/RecordRuns.h"

std::unique_ptr<IOHandle> openRecordRunFile(const std::string& scratch) { return openIOHandleGz(scratch.c_str(), "w"); }

std::unique_ptr<IOHandle> openRecordRunInput(const std::string& path) { return openIOHandle(path.c_str(), "r"); }
