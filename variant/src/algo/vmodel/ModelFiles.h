// What the model algos share about their files: parameter files read whole,
// the model type chosen for a payload, the model-ID check against an input
// VCF's header and the text line of the model files they write.
#pragma once

#include <memory>
#include <string>

#include "algo/vmodel/VariantModel.h"

class VCFHeader;

// The whole text of path; RuntimeError "<algo>: Failed to open param file
// <path>: <reason>" or "... Failed to read param file ...".
// With checkBounds (the default) the text is held to refuseCostlyParamText.
std::string readParamFile(const std::string& path, const std::string& algo, bool checkBounds = true);
// Refuses a parameter file's JSON text that passes the bounds of a model's
// (kModelJsonBounds), naming the file and the bound, before any parse.
void refuseCostlyParamText(const std::string& algo, const std::string& path, const std::string& text);

// A master of the first registered type, in name order, whose deserialize
// accepts the payload; null when none does.
std::unique_ptr<VariantModel> deserializeModel(ModelInputSet* inputs, const std::string& payload);

// Empty when the header's first "QuorvaneModelID" line equals id, the value
// of `field` in the model file modelPath; else the message ending: `missing`
// without such a line, else one that names both files and both IDs (either
// may be the wrong one: a VCF made with another model, or a damaged model).
std::string modelIdProblem(const VCFHeader& header, const std::string& id, const char* missing,
                           const std::string& modelPath, const char* field);

// Empty when the header has at most one sample column, else the message
// ending naming the file and its samples: a model scores the calls of one
// sample, and of several columns none is that sample by its place.
std::string oneSampleProblem(const VCFHeader& header);

// "##Created on Y-M-D by Quorvane Inc" and a newline, from the local date;
// a trained model's line has a space before the newline.
std::string modelFileLine(bool trained);

// Empty when the booster library loads text as a model, else its reason: a
// model file or booster file that is cut or of another kind is refused
// before anything is written from it.
std::string boosterTextProblem(const std::string& text);

// The kind of model a model file's payload holds, as the file records it:
// its "ModelType" ("TNModelGB", "CNVModel", "LGBM"), else "DNAModel" for a
// payload with an "SNP_model" or "INDEL_model", "CNVModel" or "TNModelGB" for
// an older payload whose "Models" name "diploid" or "SNP"/"INDEL", else
// "algo:NAME" for an algo's --model bundle ("algo_name"). Empty when it
// records none or is no JSON object.
std::string modelKindOf(const std::string& payload);

// Empty when the payload is of kind `wanted` (a modelKindOf value) or records
// no kind; else the message ending ": model file <path> is a copy-number model
// (...), not a tumor/normal model". A DNA model is an algo's bundle too:
// wanting "DNAModel" accepts any "algo:" kind.
std::string modelKindProblem(const std::string& payload, const std::string& path, const std::string& wanted);
