#!/usr/bin/env python3
"""The algo reads check finds an algo that states it needs no reads but
answers that it reads them (directly or through a base class), an answer
missing or unknown, and a call it cannot place; and passes a clean tree and
a call that says why its algo reads reads."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "..", "scripts", "check_algo_reads.py")

BASE = {
    "algo/algo/OptionParser.cpp": "void checkRequiredInputs(const std::string& a, const AlgoContext& c, bool r,\n"
                                  "                         bool needReads) {}\n",
    "algo/x/Base.h": "class BaseApply : public Algo {\n};\n",
    "algo/x/Base.cpp": "BaseApply::BaseApply(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {\n"
                       "    checkRequiredInputs(name, *context, true, false);\n}\n",
    "algo/x/Apply.h": "class OneApply final : public BaseApply {\n};\n",
    "algo/x/Apply.cpp": 'TemplateAlgoBuilder<OneApply> builder("OneApply", "");\n',
    "algo/y/Caller.cpp": "Caller::Caller(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {\n"
                         "    checkRequiredInputs(name, ctx, true,\n                        true);\n}\n"
                         'TemplateAlgoBuilder<Caller> callerBuilder("Caller",\n    "");\n',
}
ANSWERS = {"OneApply": "no reads", "Caller": "reads"}


def run(files, answers):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        table = os.path.join(root, "answers.tsv")
        with open(table, "w") as f:
            f.write("".join("%s\t%s\n" % kv for kv in answers.items()))
        p = subprocess.run([sys.executable, CHECK, root, "--answers", table], capture_output=True, text=True)
        return p.returncode, p.stdout


class CheckAlgoReadsTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = run(BASE, ANSWERS)
        self.assertEqual(code, 0, out)
        self.assertIn("algo reads check clean: 2 algos answered, 1 that need no reads (OneApply)", out)

    def test_faults_are_named(self):
        said_why = dict(BASE)
        said_why["algo/x/Base.cpp"] = BASE["algo/x/Base.cpp"].replace(
            "false);", "false);  // reads-check: counts the reads when some are given")
        cases = [
            ("derived algo answers reads", BASE, dict(ANSWERS, OneApply="reads"),
             "OneApply: algo/x/Base.cpp:2 states that it needs no reads (BaseApply) but answers 'reads'"),
            ("answer missing", BASE, {"Caller": "reads"}, "OneApply: registered in the sources, not answered"),
            ("answer not registered", BASE, dict(ANSWERS, Ghost="reads"), "Ghost: answered by _algo_reads, not"),
            ("answer unknown", BASE, dict(ANSWERS, Caller="unknown"), "Caller: _algo_reads answers 'unknown'"),
            ("call in no algo", dict(BASE, **{"algo/z/Lone.cpp": "Lone::Lone(int) {\n"
                                              "    checkRequiredInputs(n, c, false, false);\n}\n"}), ANSWERS,
             "algo/z/Lone.cpp:2: checkRequiredInputs(..., false) in Lone, which no registered algo is"),
        ]
        for what, files, answers, fragment in cases:
            with self.subTest(what):
                code, out = run(files, answers)
                self.assertEqual(code, 1, out)
                self.assertIn(fragment, out)
        code, out = run(said_why, dict(ANSWERS, OneApply="reads"))
        self.assertEqual(code, 0, out)

    def test_nothing_to_judge_fails(self):
        no_call = dict(BASE)
        no_call["algo/x/Base.cpp"] = BASE["algo/x/Base.cpp"].replace("true, false", "true, true")
        cases = [
            ("no call left", no_call, ANSWERS, "no checkRequiredInputs(..., false) found"),
            ("empty tree", {}, ANSWERS, "no registered algo found"),
            ("no answers", BASE, {}, "the driver answered for no algo"),
        ]
        for what, files, answers, fragment in cases:
            with self.subTest(what):
                code, out = run(files, answers)
                self.assertEqual(code, 1, out)
                self.assertIn(fragment, out)


if __name__ == "__main__":
    unittest.main()
