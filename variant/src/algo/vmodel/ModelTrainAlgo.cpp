/*
 * Trains a variant model shard by shard, or, in a run without a reference, packs a parameter file
 * into a model file. The constructor parses the options, opens the VCFs and prepares the master
 * model, so bad input is refused before any shard runs. Each engine then works on its own clone of
 * that model with its own readers, and its rows travel back in a Result that merge adds to the
 * master. Once all are merged, done calibrates the master, prints its report and writes the file.
 */
#include "algo/vmodel/ModelTrainAlgo.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "algo/algo/ModelOption.h"
#include "algo/algo/OptionParser.h"
#include "algo/vmodel/ModelFiles.h"
#include "base/ErrorFormat.h"
#include "base/DataNumber.h"
#include "base/Exception.h"
#include "base/JsonParse.h"
#include "base/OutputStaging.h"
#include "readdata/genome/FAHandle.h"

ModelTrainAlgo::ModelTrainAlgo(const AlgoContext& ctx, int argc, char** argv, const ModelTrainKind& k)
    : Algo(ctx, argc, argv), kind(k) {
    OptionParser parser;
    parser.add(kind.options);
    // Help leaves the constructor with no model loaded; done returns early in this mode.
    if (context->mode == MODE_HELP) {
        printAlgoHelp(parser,
                      "Usage for %s: \n driver --algo %s --param param.json stencil.model\n"
                      "then, to train the model the stencil packs,\n"
                      " driver -r reference.fasta [driver_options] \\\n        --algo %s -v train.vcf[.gz] "
                      "-m stencil.model -h hyper.json [algo_options] output_model\n\n");
        return;
    }
    std::string stencilPath, hyperPath, paramPath;
    std::vector<std::pair<std::string, std::string>> namedOptions;
    int verbose = 0;
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            switch (c) {
            case 0: {
                // Options without a letter all arrive as 0, and longindex tells which row of the
                // option table was met.
                const std::string option = parser.row(size_t(longindex)).name;
                if (option == "holdout") {
                    holdout = optarg;
                } else if (option == "verbose") {
                    // A value sets the level outright, while a bare option adds one to it: given
                    // twice without a value, it yields 2.
                    verbose = optarg ? parseDecimalIntOption(name, "verbose", optarg, INT_MIN, INT_MAX) : verbose + 1;
                } else {
                    // Kept in command-line order for kind.checkInput, with an empty string for an
                    // option that has no value.
                    namedOptions.emplace_back(option, optarg ? optarg : "");
                }
                break;
            }
            // These three options may be repeated and are matched by position: the second -t and
            // the second -w belong to the second -v. For -m, -h and -p the last one given counts.
            case 't': truthPaths.push_back(optarg); break;
            case 'v': vcfPaths.push_back(optarg); break;
            case 'w': {
                double w = 0;
                // NaN and infinity are no weights either.
                if (readFiniteDouble(optarg, &w) != NumberText::Ok)
                    throw InvalidArgument(
                        formatError(ERR_FMT("%s: Invalid weights input, only numbers are allowed\n"), name.c_str()));
                // A negative sign has a meaning of its own further on: rows of the hold-out contig
                // carry negated weights, so a negative weight from the user would mix the two up.
                if (w < 0)
                    throw InvalidArgument(
                        formatError(ERR_FMT("%s: Invalid weights input, weight must be positive\n"), name.c_str()));
                weights.push_back(w);
                break;
            }
            case 'm': stencilPath = optarg; break;
            case 'h': hyperPath = optarg; break;
            case 'p': paramPath = optarg; break;
            default: throw InvalidArgument(name + ": unknown option");
            }
        }
        outputPath = takeOutputArgument(name, argc, argv);
        parser.reset();
    } catch (...) {
        // The parser is reset on failure too, before the same exception goes on to the caller.
        parser.reset();
        throw;
    }
    // A model is a file read back later, never a stream.
    refuseStandardOutput(name, outputPath);
    outputs.push_back(outputPath);
    if (!paramPath.empty()) ownInputs.push_back(paramPath);

    // Packaging is finished here, inside the constructor, which is why done has nothing left to do
    // in this mode.
    if (context->mode == MODE_NON_TRAVERSAL) {
        // Without a reference the run can only package a parameter file;
        // with none it would end "successfully" having written nothing.
        if (paramPath.empty())
            throw InvalidArgument(name + ": Missing reference (training needs -r; --param packages a model)");
        packageParamFile(paramPath);
        return;
    }
    // A training run reads the stencil (-m): a parameter file given beside
    // it would be left unread without a word.
    if (!paramPath.empty())
        throw InvalidArgument(name + ": --param packages a stencil, in a run without -r; a training run (-r) takes "
                              "the stencil with -m");
    checkRequiredInputs(name, *context, true, false);
    if (vcfPaths.empty()) throw InvalidArgument(name + ": no training VCF is provided");
    // Truth VCFs are given for all inputs or for none: three training VCFs take three truths or
    // zero.
    if (!truthPaths.empty() && truthPaths.size() != vcfPaths.size())
        throw InvalidArgument(name + ": truth VCFs do not match training VCFs");
    // After these two lines weights has one entry per VCF, which the indexing by i here and in the
    // engines relies on.
    if (weights.empty()) weights.assign(vcfPaths.size(), 1.0);
    if (weights.size() != vcfPaths.size()) throw InvalidArgument(name + ": weights do not match training VCFs");
    for (const std::string& p : vcfPaths) ownInputs.push_back(p);
    for (const std::string& p : truthPaths) ownInputs.push_back(p);
    if (!stencilPath.empty()) ownInputs.push_back(stencilPath);
    if (!hyperPath.empty()) ownInputs.push_back(hyperPath);

    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    context->reference->getContigs(contigs, contigIndex);
    // A misspelt holdout contig would train with no test rows at all.
    if (!holdout.empty() && !contigIndex.count(holdout))
        throw InvalidArgument(name + ": The holdout chromosome " + holdout + " is not in the reference");
    // One loop covers both lists, training VCFs first: with two of each, k = 2 is the first truth.
    // Path order is kept, so readers[i], truthReaders[i] and weights[i] describe the same input.
    for (size_t k = 0; k < vcfPaths.size() + truthPaths.size(); ++k) {
        const std::string& path = k < vcfPaths.size() ? vcfPaths[k] : truthPaths[k - vcfPaths.size()];
        std::unique_ptr<VCFCache> cache(new VCFCache(path.c_str()));
        if (!cache->checkContigs(contigs, contigIndex, true))
            throw InvalidArgument(name + ": Contigs in vcf " + path + " are not compatible with reference");
        (k < vcfPaths.size() ? readers : truthReaders).push_back(std::move(cache));
    }
    // Sized once, before any address is taken: the inputs of the algo and of its engines keep
    // pointers into this vector, and growing it later would leave them dangling.
    headers.resize(readers.size());
    for (size_t i = 0; i < readers.size(); ++i) {
        readers[i]->readHeader(headers[i]);
        if (kind.checkInput) kind.checkInput(name, headers[i], namedOptions);
        ModelInputSet::Input in;
        in.header = &headers[i];
        in.cache = readers[i].get();
        in.secondCache = truthReaders.empty() ? nullptr : truthReaders[i].get();
        in.weight = weights[i];
        inputs.inputs.push_back(in);
    }
    // The stencil is loaded only now because deserialize and the model ID check both read the
    // headers gathered in inputs above.
    if (stencilPath.empty()) throw InvalidArgument(name + ": No model stencil provided");
    std::string text, payload;
    if (!readModelBundle(stencilPath, text, payload))
        throw RuntimeError(name + ": Failed to load model stencil " + stencilPath);
    model = loadModelStencil(payload, stencilPath, "model stencil");
    model->setVerbose(verbose);
    // Without hyper-parameters the model trains with its defaults.
    const std::string hyper = hyperPath.empty() ? std::string("{}") : readParamFile(hyperPath, name);
    // The default "{}" passes this check, so a refusal here concerns a file the user named.
    requireJson(hyper, "hyper param file", hyperPath, "-h, --hyper_param");
    bool configured = false;
    try {
        // Has to precede the engines, which clone this model: TNModel copies its training flag and
        // its number of row sets to the clone, and the clone's init asserts that flag.
        configured = model->configure(hyper);
    } catch (const InvalidArgument& e) {
        throw InvalidArgument(name + ": hyper param file " + hyperPath + ": " + e.what());
    }
    if (!configured) throw RuntimeError(name + ": Failed to parse hyper param file " + hyperPath);
    // The margin is only ever raised, so that the fetched window covers the context the model asks
    // for.
    inputs.margin = std::max(inputs.margin, model->getAmbit());
}

ModelTrainAlgo::~ModelTrainAlgo() {}

std::unique_ptr<VariantModel> ModelTrainAlgo::loadModelStencil(const std::string& payload, const std::string& path,
                                                               const char* what) {
    // Before the stencil reads its features from VCFs made for another kind.
    const std::string otherKind = modelKindProblem(payload, path, kind.modelKind);
    // The problem text begins with ": ", so the algo name is joined to it without a separator.
    if (!otherKind.empty()) throw InvalidArgument(name + otherKind);
    std::unique_ptr<VariantModel> m;
    try {
        m = deserializeModel(&inputs, payload);
    } catch (const RuntimeError& e) {
        throw InvalidArgument(name + ": Invalid " + what + " " + path + ": " + e.what());
    }
    // The null test must stay first, since accepts is given a reference to the model.
    if (!m || !kind.accepts(*m)) throw InvalidArgument(name + ": Unsupported " + what + " " + path);
    if (!m->isValid()) throw InvalidArgument(name + ": Invalid " + what + " " + path);
    // A stencil without an ID fits any VCF. When a parameter file is packaged there are no inputs,
    // so the loop checks nothing.
    if (!m->stencilId.empty()) {
        for (const ModelInputSet::Input& in : inputs.inputs) {
            const std::string problem = modelIdProblem(*in.header, m->stencilId, kind.missingId, path, "StencilID");
            if (!problem.empty()) throw InvalidArgument(name + problem);
        }
    }
    return m;
}

void ModelTrainAlgo::requireJson(const std::string& text, const char* what, const std::string& path,
                                 const char* option) const {
    // Parses only to find errors and drops the result. parse_error derives from exception, so its
    // handler has to come first or it would not be reached.
    try {
        parseJson(text);
    } catch (const nlohmann::json::parse_error& e) {
        // A cut file or another kind of file (a VCF) given for the option.
        throw InvalidArgument(name + ": " + what + " " + path + " (" + option + ") is not valid JSON " +
                              jsonErrorText(e));
    } catch (const nlohmann::json::exception& e) {
        // A number past the range of a double.
        throw InvalidArgument(name + ": " + what + " " + path + " (" + option + ") is not valid JSON: " +
                              jsonErrorText(e));
    }
}

void ModelTrainAlgo::packageParamFile(const std::string& path) {
    const std::string text = readParamFile(path, name);
    requireJson(text, "param file", path, "-p, --param");
    model = loadModelStencil(text, path, "param file");
    // With no VCF to read the features from, packaging asks the model itself whether they hold up;
    // TNModel checks the features of each submodel and returns the first problem.
    const std::string problem = model->stencilProblem();
    if (!problem.empty()) throw InvalidArgument(name + ": param file " + path + ": " + problem);
    model->configure("0");
    writeModel(false);
}

void ModelTrainAlgo::writeModel(bool trained) {
    std::string payload;
    // Serialized before the output is staged, so a model that cannot be written out fails without
    // touching the output path.
    if (!model->serialize(payload)) throw InvalidArgument(name + ": Failed to generate model");
    int err = 0;
    // The bundle goes to the path returned here, and an empty path means that staging failed. The
    // message names outputPath, the name the user knows.
    const std::string staged = stageOutput(outputPath, &err);
    if (staged.empty() || !writeModelBundle(staged, modelFileLine(trained), payload))
        throw RuntimeError(name + ": Failed to save the model to file " + outputPath);
}

void ModelTrainAlgo::init() {
    // Added before the base init runs, so that it already sees this mode as allowed.
    modeMask |= 1u << MODE_NON_TRAVERSAL;
    Algo::init();
}

void ModelTrainAlgo::done() {
    if (context->mode == MODE_HELP || context->mode == MODE_NON_TRAVERSAL || !model) return;
    // Calibration comes first because the report and the written file are both taken from the
    // model after it.
    model->calibrate(context->pool);
    const std::string report = model->report();
    // Written by length and not as a format string, so a percent sign in the report comes out as
    // it is.
    std::fwrite(report.data(), 1, report.size(), stderr);
    writeModel(true);
}

void ModelTrainAlgo::merge(const Shard&, Algo::Result* result) {
    // Takes ownership at once, so the result is freed on every path, also when the merge throws.
    // The model gets a bare pointer to the rows and must not keep it past this call.
    std::unique_ptr<Algo::Result> owned(result);
    if (Result* r = dynamic_cast<Result*>(result))
        if (r->rows) model->merge(r->rows.get());
}

Algo::Engine* ModelTrainAlgo::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

ModelTrainAlgo::Engine::Engine(const AlgoContext& ctx, ModelTrainAlgo& a) : Algo::Engine(ctx, a), owner(a) {
    // Each engine copies the readers, because setContig and prefetch act on a reader and engines
    // may be on different contigs. Headers and weights are taken from the algo, which therefore
    // has to outlive the engine.
    for (const auto& r : a.readers) readers.emplace_back(new VCFCache(*r));
    for (const auto& r : a.truthReaders) truthReaders.emplace_back(new VCFCache(*r));
    for (size_t i = 0; i < readers.size(); ++i) {
        ModelInputSet::Input in;
        in.header = &a.headers[i];
        in.cache = readers[i].get();
        in.secondCache = truthReaders.empty() ? nullptr : truthReaders[i].get();
        in.weight = a.weights[i];
        inputs.inputs.push_back(in);
    }
    // The clone is bound to the engine's own inputs, not to the algo's, so the regions set in exec
    // reach this model alone. The entries are filled in before it is made.
    model = a.model->clone(&inputs);
    inputs.margin = std::max(inputs.margin, model->getAmbit());
}

void ModelTrainAlgo::Engine::init() {
    Algo::Engine::init();
    const char* contig = context.shard.contig;
    for (auto& r : readers) r->setContig(contig);
    for (auto& r : truthReaders) r->setContig(contig);
    // Compares the text of the two names. Without --holdout the string is empty and matches no
    // named contig, so weights keep their sign.
    inputs.negateWeights = owner.holdout == contig;
    model->init();
}

void ModelTrainAlgo::Engine::exec(Locus begin, Locus end) {
    // Must precede accumulate, which fetches through these inputs. With region [1000, 2000) and
    // margin 100 the window is 900 to 2100, yet TNModel makes rows only for calls starting at 1000
    // to 1999.
    inputs.setRegion(begin, end);
    model->accumulate(begin, end);
}

Algo::Result* ModelTrainAlgo::Engine::done() {
    Result* r = new Result;
    // Moves the shard's rows out of the clone into the result, which merge later takes over and
    // frees.
    r->rows = model->done();
    return r;
}
