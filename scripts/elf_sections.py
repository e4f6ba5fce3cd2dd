"""The section headers of an ELF file, read from its bytes: for the checks
that read objects and executables without a disassembler."""
import struct


class ElfFile:
    """data: the file's bytes; wide: 64-bit; order: the struct byte order;
    sections: (name offset, type, flags, addr, offset, size, link, info,
    align, entsize) of each section; names: each section's name."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = data = f.read()
        if data[:4] != b"\x7fELF":
            raise ValueError("%s is no ELF file" % path)
        self.wide, self.order = data[4] == 2, "<" if data[5] == 1 else ">"
        if self.wide:
            shoff, = struct.unpack_from(self.order + "Q", data, 0x28)
            shentsize, shnum, shstrndx = struct.unpack_from(self.order + "HHH", data, 0x3A)
            layout = self.order + "IIQQQQIIQQ"
        else:
            shoff, = struct.unpack_from(self.order + "I", data, 0x20)
            shentsize, shnum, shstrndx = struct.unpack_from(self.order + "HHH", data, 0x2E)
            layout = self.order + "IIIIIIIIII"
        self.sections = [struct.unpack_from(layout, data, shoff + k * shentsize) for k in range(shnum)]
        names_at = self.sections[shstrndx][4] if shstrndx < len(self.sections) else 0
        self.names = [self.cstr(names_at + s[0]) for s in self.sections]

    def cstr(self, offset):
        """The NUL-ended string at offset."""
        return self.data[offset:self.data.index(b"\0", offset)].decode("utf-8", "replace")

    def bytes_of(self, k):
        s = self.sections[k]
        return self.data[s[4]:s[4] + s[5]]
