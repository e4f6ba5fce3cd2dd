// What the JSON model documents of the booster models read and write alike:
// the header members, feature lists in either of their forms, and the
// version rules of a document that has just been read.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

class VariantModel;

// A version as the document holds it: an integer unchanged (a negative one
// as the unsigned number of its bits), a floating-point number truncated.
uint64_t documentVersion(const nlohmann::json& v);

// An array of strings element by element, or one string split at every
// comma (empty inner pieces kept, a trailing comma adding nothing).
std::vector<std::string> featureTexts(const nlohmann::json& v);

// Copies the present "StencilID", "ModelVersion", "AlgoParams" and
// "AlgoName" members of an object into the model; JSON type errors propagate.
void readDocumentHeader(const nlohmann::json& doc, VariantModel& model);

// Writes "StencilID", "ModelType", "ModelVersion" always, "AlgoParams" and
// "AlgoName" when non-empty.
void writeDocumentHeader(const VariantModel& model, nlohmann::json& doc);

// After a document is read: false after printing why when its version is
// above `current`, or when a trained document has none; an untrained one
// without a version gets `current`.
bool acceptDocumentVersion(uint64_t& version, bool untrained, uint64_t current);

// Stores every entry of a string-valued object into params (existing keys
// overwritten); null and an empty array add nothing; anything else, or a
// value that is no string, is the library's type error.
void readStringParams(const nlohmann::json& v, std::map<std::string, std::string>& params);
