// The --model option: a model bundle whose JSON payload names the algo it was
// made for, an identifier and option words for the algo. Algo::loadModelOptions
// (Algo.h) does the work; this header holds its parts that stand alone.
#pragma once

#include <string>
#include <vector>

// Loads a model file into its header and payload; false after printing why.
typedef bool (*ModelFileLoader)(const std::string& path, std::string& header, std::string& payload);

// The loader loadModelOptions uses; setting null restores the default, which
// reads model files (loadModelFile).
void setModelFileLoader(ModelFileLoader loader);
ModelFileLoader getModelFileLoader();

// Splits a bundle's parameter string: at its first character when that is a
// control character (code 31 or less; the character is dropped), otherwise at
// spaces. Empty pieces stay.
std::vector<std::string> splitModelParams(const std::string& params);

// Refuses, as who (the algo that packs a bundle), the option words params
// (a bundle's algo_param) that the algo named algoName would refuse from a
// model: the check --model makes, made when the bundle is packed from the
// file at path. Every word must be a tuning row of algoName's option tables
// written --name, with a value among its values.
void checkModelParams(const std::string& who, const std::string& algoName, const std::string& path,
                      const std::string& params);

// Reads a model bundle: its "#" header lines and its opened payload. False
// after printing why.
bool readModelBundle(const std::string& path, std::string& header, std::string& payload);

// Writes a model bundle that --model reads: the header text (a newline added
// when it lacks one), then the sealed payload. False after printing why (or
// storing it in *why, when given).
bool writeModelBundle(const std::string& path, const std::string& header, const std::string& payload,
                      std::string* why = nullptr);
