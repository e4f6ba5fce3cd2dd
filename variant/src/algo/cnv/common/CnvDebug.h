#pragma once
// The copy-number debug level: 0 unless the CNV algo's debug option sets it;
// at 1 the panel code prints its debug lines, at 2 also per element and per
// sample. Set during option parsing, read-only afterwards.

namespace cnv {
extern int cnvDebugLevel;
// The tumor/normal allelic algo's debug switch: also gates the debug lines
// and files of the SNP segmentation and the segment union.
extern bool tnCnvDebug;
}  // namespace cnv
