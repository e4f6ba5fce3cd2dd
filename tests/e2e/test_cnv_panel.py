"""The panel-of-normals HDF5 file, written by the cnv_dump test tool from a
small seeded panel, judged by the HDF5 tools and h5py: h5ls lists exactly the
18 datasets with their shapes, h5dump shows 64-bit IEEE doubles and
variable-length NUL-terminated strings, save -> load -> save passes h5diff,
the triples are 1-based, and the pseudo-inverses satisfy the Moore-Penrose
identities and match numpy's. Files with a dataset of the wrong shape or
content are refused with the message of that dataset, naming the file."""
import os
import re
import shutil
import subprocess
import unittest

from e2e_util import built, need, remove_scratch, scratch_dir

TOOL = built("cnv_dump")
H5LS = shutil.which("h5ls")
H5DUMP = shutil.which("h5dump")
H5DIFF = shutil.which("h5diff")
try:
    import h5py
    import numpy as np
    HAVE_H5PY = True
except ImportError:
    HAVE_H5PY = False

# dataset -> shape, for the fixture: 7 raw targets, 6 control targets x 4
# samples, 5 log-normal targets x 3 samples, 2 eigen-samples.
DATASETS = {
    "/version/values": (1,),
    "/num_target_cols/values": (1,),
    "/targets/block0_values": (18,),
    "/raw_targets/block0_values": (21,),
    "/log_normals_targets/block0_values": (15,),
    "/target_factors/values": (6,),
    "/target_variances/block0_values": (5,),
    "/fnt_control_matrix/block0_values": (4, 6),
    "/log_normals/block0_values": (3, 5),
    "/log_normals_pinv/block0_values": (3, 5),
    "/reduced_pon/block0_values": (2, 5),
    "/reduced_pon_pinv/block0_values": (2, 5),
    "/target_factors/index": (6,),
    "/raw_targets/index": (7,),
    "/reduced_pon/axis1": (5,),
    "/fnt_control_matrix/axis0": (4,),
    "/log_normals/block0_items": (3,),
    "/log_normals_singular_values/block0_values": (3,),
}

def read(path):
    with open(path) as f:
        return f.read()


def tool(*args, check=True):
    p = subprocess.run([TOOL] + [str(a) for a in args], capture_output=True, text=True)
    if check and p.returncode != 0:
        raise AssertionError("cnv_dump %s failed (%d): %s" % (" ".join(map(str, args)), p.returncode, p.stderr))
    return p


@need(os.path.exists(TOOL), "the cnv_dump test tool")
@need(H5LS and H5DUMP and H5DIFF, "h5ls, h5dump and h5diff (hdf5-tools)")
@need(HAVE_H5PY, "h5py and numpy")
class PanelFileTest(unittest.TestCase):
    def setUp(self):
        self.dir = scratch_dir("cnv_panel_")
        self.addCleanup(remove_scratch, self.dir)
        self.pon = os.path.join(self.dir, "pon.hdf5")
        tool("pon-save", self.pon)

    def test_h5ls_lists_exactly_the_datasets(self):
        out = subprocess.run([H5LS, "-r", self.pon], capture_output=True, text=True, check=True).stdout
        found = {}
        for line in out.splitlines():
            m = re.match(r"^(\S+)\s+Dataset \{([^}]*)\}", line)
            if m:
                found[m.group(1)] = tuple(int(x.split("/")[0]) for x in m.group(2).split(","))
        self.assertEqual(found, DATASETS)

    def test_h5dump_types(self):
        out = subprocess.run([H5DUMP, "-H", self.pon], capture_output=True, text=True, check=True).stdout
        # One block per dataset: its name, then its DATATYPE.
        blocks = re.findall(r'DATASET "([^"]+)" \{\s*DATATYPE\s+(H5T_STRING \{[^}]*\}|\S+)', out)
        self.assertEqual(len(blocks), 18)
        for name, dtype in blocks:
            with self.subTest(name):
                if dtype.startswith("H5T_STRING"):
                    self.assertIn("STRSIZE H5T_VARIABLE", dtype)
                    self.assertIn("STRPAD H5T_STR_NULLTERM", dtype)
                    self.assertIn("CTYPE H5T_C_S1", dtype)
                else:
                    self.assertEqual(dtype, "H5T_IEEE_F64LE")
        self.assertEqual(len([b for b in blocks if b[1].startswith("H5T_STRING")]), 8)

    def test_save_load_save_is_unchanged(self):
        again = os.path.join(self.dir, "again.hdf5")
        tool("pon-resave", self.pon, again)
        p = subprocess.run([H5DIFF, "-r", self.pon, again], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        # Saving over an existing file replaces it.
        tool("pon-resave", self.pon, again)
        p = subprocess.run([H5DIFF, self.pon, again], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(tool("pon-load", again).stdout.split(), ["5", "3", "2", "3"])

    def test_contents_with_h5py(self):
        with h5py.File(self.pon, "r") as f:
            self.assertEqual(f["/version/values"][()].tolist(), [6.0])
            self.assertEqual(f["/num_target_cols/values"][()].tolist(), [3.0])
            raw = [s.decode() for s in f["/raw_targets/block0_values"][()]]
            names = [s.decode() for s in f["/raw_targets/index"][()]]
            self.assertEqual(names, ["t0", "t1", "t2", "t3", "t4", "t5", "t6"])
            triples = [tuple(raw[i:i + 3]) for i in range(0, len(raw), 3)]
            # 0-based starts 0, 99 and 4000000000 are stored 1-based.
            self.assertEqual(triples[0], ("chr1", "1", "100"))
            self.assertEqual(triples[1], ("chr1", "100", "200"))
            self.assertEqual(triples[6], ("chrX", "4000000001", "4000000100"))
            control = [s.decode() for s in f["/targets/block0_values"][()]]
            self.assertEqual(control[9:12], ["chr2", "1001", "1200"])  # t3 filtered out
            self.assertEqual([s.decode() for s in f["/reduced_pon/axis1"][()]], ["t0", "t1", "t2", "t4", "t6"])

            a = f["/log_normals/block0_values"][()].T          # targets x samples
            pinv = f["/log_normals_pinv/block0_values"][()]    # samples x targets
            red = f["/reduced_pon/block0_values"][()].T        # targets x eigen-samples
            red_pinv = f["/reduced_pon_pinv/block0_values"][()]
            sv = f["/log_normals_singular_values/block0_values"][()]
        np.testing.assert_allclose(pinv @ a @ pinv, pinv, atol=1e-10)
        np.testing.assert_allclose(a @ pinv @ a, a, atol=1e-10)
        np.testing.assert_allclose(red_pinv @ red, np.eye(2), atol=1e-10)
        np.testing.assert_allclose(pinv, np.linalg.pinv(a), rtol=0, atol=1e-10 * abs(pinv).max())
        np.testing.assert_allclose(sv, np.linalg.svd(a, compute_uv=False), rtol=1e-10)
        # The reduced panel is U_2 S_2: its columns have the two largest
        # singular values as norms.
        np.testing.assert_allclose(np.linalg.norm(red, axis=0), sv[:2], rtol=1e-10)

    def test_text_dumps(self):
        prefix = os.path.join(self.dir, "dump")
        tool("pon-dump", self.pon, prefix)
        with h5py.File(self.pon, "r") as f:
            pinv = f["/log_normals_pinv/block0_values"][()]
            variances = f["/target_variances/block0_values"][()]
        rows = [[float(v) for v in line.split("\t")] for line in read(prefix + "_inverse.txt").splitlines()]
        np.testing.assert_allclose(rows, pinv, rtol=1e-5)
        self.assertEqual([float(v) for v in read(prefix + "_targetVar.txt").split()], variances.tolist())
        self.assertEqual(read(prefix + "_rawTargetList.txt").splitlines()[1], "chr1\t100\t200\tt1")
        for suffix in ("_reduced_counts.txt", "_reduced_counts_inverse.txt", "_singular.txt", "_targetFactor.txt",
                       "_logNormTargetList.txt", "_targetList.txt"):
            self.assertTrue(os.path.getsize(prefix + suffix) > 0, suffix)

    def broken(self, name, edit):
        path = os.path.join(self.dir, name + ".hdf5")
        shutil.copy(self.pon, path)
        with h5py.File(path, "r+") as f:
            edit(f)
        return path

    def test_datasets_that_do_not_fit_are_refused(self):
        str_t = h5py.string_dtype()

        def replace(path, data, dtype=None):
            def edit(f):
                del f[path]
                f.create_dataset(path, data=data, dtype=dtype)
            return edit

        def triples_with(index, value):
            def edit(f):
                values = [s.decode() for s in f["/raw_targets/block0_values"][()]]
                values[index] = value
                del f["/raw_targets/block0_values"]
                f.create_dataset("/raw_targets/block0_values", data=values, dtype=str_t)
            return edit

        cases = [
            ("names shorter than triples", replace("/raw_targets/index", ["t0", "t1"], str_t), "raw target list"),
            ("triples not a multiple of 3", replace("/targets/block0_values", ["chr1", "1"], str_t), "target list"),
            ("start not a number", triples_with(1, "one"), "raw target list"),
            ("start with trailing text", triples_with(1, "12x"), "raw target list"),
            ("start 0 is not 1-based", triples_with(1, "0"), "raw target list"),
            ("end past 32 bits", triples_with(2, "4294967296"), "raw target list"),
            ("negative end", triples_with(2, "-5"), "raw target list"),
            ("empty version", replace("/version/values", np.zeros(0)), "version"),
            ("factors of another length", replace("/target_factors/values", np.ones(5)),
             "target factors (raw target count medians values)"),
            ("variances of another length", replace("/target_variances/block0_values", np.ones(4)),
             "target variances"),
            ("control matrix transposed", replace("/fnt_control_matrix/block0_values", np.ones((6, 4))),
             "target normalized count"),
            ("log normals of another width", replace("/log_normals/block0_values", np.ones((3, 4))),
             "target normalized count"),
            ("pseudo-inverse of another shape", replace("/log_normals_pinv/block0_values", np.ones((2, 5))),
             "target count inverse matrix"),
            ("pseudo-inverse as a vector", replace("/log_normals_pinv/block0_values", np.ones(15)),
             "target count inverse matrix"),
            ("reduced panel of another width", replace("/reduced_pon/block0_values", np.ones((2, 4))),
             "reduced target count matrix"),
            ("reduced inverse with a third eigen-sample", replace("/reduced_pon_pinv/block0_values", np.ones((3, 5))),
             "inverse of reduced target count matrix"),
            ("names as numbers", replace("/log_normals/block0_items", np.ones(3)), "panel sample names"),
            ("fixed-length names", replace("/fnt_control_matrix/axis0", np.array([b"a", b"b", b"c", b"d"])),
             "sample names"),
            ("numbers as strings", replace("/target_factors/values", ["1"] * 6, str_t),
             "target factors (raw target count medians values)"),
        ]
        for what, edit, message in cases:
            with self.subTest(what):
                path = self.broken(re.sub(r"\W+", "_", what), edit)
                p = tool("pon-load", path, check=False)
                self.assertEqual(p.returncode, 1, p.stdout)
                self.assertEqual(p.stderr, "%s: Failed to load %s from Panel of Normals input file.\n" % (path, message))


if __name__ == "__main__":
    unittest.main()
