"""Corrupt copies of a valid BAM file and its BAI index, for the tests of
corrupt inputs.

A copy is written with stored (uncompressed) deflate blocks, so a record can
be changed in place without moving any byte: the index made for the valid
copy then fits every corrupt copy, as it would a file damaged after
indexing."""
import gzip
import struct
import zlib

_BGZF_HEAD = bytes.fromhex("1f8b08040000000000ff0600") + b"BC"
_EOF_BLOCK = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")
BLOCK = 0xff00


def _stored_block(chunk):
    body = struct.pack("<BHH", 1, len(chunk), len(chunk) ^ 0xffff) + chunk
    head = _BGZF_HEAD + struct.pack("<HH", 2, 18 + len(body) + 8 - 1)
    return head + body + struct.pack("<II", zlib.crc32(chunk) & 0xffffffff, len(chunk))


def write_stored(raw, path):
    """Writes uncompressed BAM bytes as a BGZF file of stored blocks."""
    with open(path, "wb") as f:
        for i in range(0, len(raw), BLOCK):
            f.write(_stored_block(raw[i:i + BLOCK]))
        f.write(_EOF_BLOCK)


def read_raw(path):
    """The uncompressed bytes of a BGZF file."""
    with open(path, "rb") as f:
        return gzip.decompress(f.read())


def record_offsets(raw):
    """Offsets of the records (their block_size field) in raw BAM bytes."""
    l_text = struct.unpack_from("<i", raw, 4)[0]
    p = 8 + l_text
    n_ref = struct.unpack_from("<i", raw, p)[0]
    p += 4
    for _ in range(n_ref):
        p += 4 + struct.unpack_from("<i", raw, p)[0] + 4
    out = []
    while p < len(raw):
        out.append(p)
        p += 4 + struct.unpack_from("<i", raw, p)[0]
    return out


def record_name(raw, at):
    l_name = raw[at + 12]
    return raw[at + 36:at + 36 + l_name - 1].decode()


# In-place edits of the record at offset at (fixed fields from the
# block_size field on).
def set_int(field):
    """An edit writing value into the int32 at field bytes into the record."""
    def make(value):
        return lambda b, at: struct.pack_into("<i", b, at + field, value)
    return make


set_contig = set_int(4)
set_position = set_int(8)
set_mate_contig = set_int(24)


def set_first_cigar(op=None, length_delta=0):
    def edit(b, at):
        c = at + 36 + b[at + 12]
        word = struct.unpack_from("<I", b, c)[0]
        length, old = word >> 4, word & 15
        struct.pack_into("<I", b, c, ((length + length_delta) << 4) | (old if op is None else op))
    return edit


def edited(raw, at, edit):
    b = bytearray(raw)
    edit(b, at)
    return bytes(b)


# BAI layout: per contig its bins (bin id, chunks of virtual offsets) and its
# linear index.
PSEUDO_BIN = 37450


def bai_offsets(data):
    """Per contig: {bin: [file offset of each chunk's begin]} and the file
    offsets of its linear entries."""
    p = 8
    refs = []
    for _ in range(struct.unpack_from("<i", data, 4)[0]):
        bins = {}
        n_bin = struct.unpack_from("<i", data, p)[0]
        p += 4
        for _ in range(n_bin):
            bin_id, n_chunk = struct.unpack_from("<Ii", data, p)
            p += 8
            bins[bin_id] = [p + 16 * k for k in range(n_chunk)]
            p += 16 * n_chunk
        n_intv = struct.unpack_from("<i", data, p)[0]
        p += 4
        refs.append((bins, [p + 8 * k for k in range(n_intv)]))
        p += 8 * n_intv
    return refs


def get_u64(data, at):
    return struct.unpack_from("<Q", data, at)[0]


def with_u64(data, at, value):
    b = bytearray(data)
    struct.pack_into("<Q", b, at, value)
    return bytes(b)
