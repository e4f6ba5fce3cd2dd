"""Scores copy-number calls against planted events, reading only the truth
BED of cnv_fixture.calling_cohort (one line per target: contig, start, end,
name, "CASE:state,...") and a segment file (Sample, Chromosome, Start (1-based),
End, Num_Probes, Segment_Mean, Segment_Call) or, for other callers, a list of
(contig, start 0-based, end, sign) segments.

A planted event (a run of targets of one state, gain or loss, on one
contig) is found when one called segment of its sign overlaps it, covers at
least 80 % of its targets and has both ends within 2 targets of the event's.
A called segment (sign + or -) is true when it overlaps an event of its sign
and reaches at most 2 targets beyond it on either side; any other called
segment lies outside the planted events. Recall and precision are reported
per event kind. score() takes another number of targets for both ends
(slack), for callers whose ends the data only place that closely.

    cnv_score.py TRUTH_BED CASE SEGMENT_FILE
"""
import sys

KINDS = {"gain": "+", "loss": "-"}


def read_truth(path, case):
    """[(contig, start, end)] and the case's state per target."""
    targets, states = [], []
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 5:
                continue
            targets.append((fields[0], int(fields[1]), int(fields[2])))
            state = dict(kv.split(":") for kv in fields[4].split(","))
            states.append(state[case])
    return targets, states


def read_segment_file(path):
    """[(contig, start 0-based, end, sign)] of the called lines."""
    out = []
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if fields[0] == "Sample" or line.startswith("#") or len(fields) != 7:
                continue
            if fields[6] in ("+", "-"):
                out.append((fields[1], int(fields[2]) - 1, int(fields[3]), fields[6]))
    return out


def events_of(targets, states):
    """[(kind, first, last)] as target indices."""
    out = []
    for i, s in enumerate(states):
        if s not in KINDS:
            continue
        if out and out[-1][0] == s and out[-1][2] == i - 1 and targets[i - 1][0] == targets[i][0]:
            out[-1] = (s, out[-1][1], i)
        else:
            out.append((s, i, i))
    return out


def target_span(targets, seg):
    """First and last index of the targets inside a called segment."""
    contig, start, end, _ = seg
    inside = [i for i, t in enumerate(targets) if t[0] == contig and t[1] >= start and t[2] <= end]
    return (inside[0], inside[-1]) if inside else None


def score(truth_path, case, segments, slack=2):
    """{kind: {"events", "found", "calls", "true", "recall", "precision"}};
    segments as read_segment_file gives them; slack: how many targets an
    end may lie off the event's."""
    targets, states = read_truth(truth_path, case)
    events = events_of(targets, states)
    spans = [(seg[3], target_span(targets, seg)) for seg in segments]
    out = {}
    for kind, sign in KINDS.items():
        mine = [e for e in events if e[0] == kind]
        calls = [sp for sg, sp in spans if sg == sign and sp]
        found = 0
        for _, first, last in mine:
            size = last - first + 1
            for lo, hi in calls:
                covered = min(hi, last) - max(lo, first) + 1
                if covered >= 0.8 * size and abs(lo - first) <= slack and abs(hi - last) <= slack:
                    found += 1
                    break
        true = 0
        for lo, hi in calls:
            if any(min(hi, last) >= max(lo, first) and lo >= first - slack and hi <= last + slack
                   for _, first, last in mine):
                true += 1
        # Calls of no target at all lie outside every event too.
        calls_all = len([1 for sg, _ in spans if sg == sign])
        out[kind] = {"events": len(mine), "found": found, "calls": calls_all, "true": true,
                     "recall": found / len(mine) if mine else 1.0,
                     "precision": true / calls_all if calls_all else 1.0}
    return out


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    result = score(argv[1], argv[2], read_segment_file(argv[3]))
    for kind, r in result.items():
        print("%s\trecall %.3f (%d/%d)\tprecision %.3f (%d/%d)" % (kind, r["recall"], r["found"], r["events"],
                                                                  r["precision"], r["true"], r["calls"]))


if __name__ == "__main__":
    main(sys.argv)
