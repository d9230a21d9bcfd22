// Encoding of data objects into DICOM data sets and part-10 files. The
// encoder fills the caller's buffer and hands it to the output function
// whenever 20 bytes or less are left, so the same walk serves sending,
// writing files and counting bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dcm/codec.h"

using namespace codec;

namespace {

// Headers need at most 12 bytes; a buffer this small or smaller would never
// hold one after a flush.
constexpr uint32_t FLUSH_MARGIN = 20;

struct Sink {
    unsigned char* buffer;
    uint32_t capacity;
    uint32_t count = 0;
    DCM_OutputFunction output;
    void* ctx;

    unsigned char* position() { return buffer + count; }
    uint32_t space() const { return capacity - count; }

    CONDITION emit(int last) {
        CONDITION cond = output(buffer, count, last, ctx);
        count = 0;
        if (cond != DCM_NORMAL) return PRV_Push(DCM_CALLBACK_ABORTED, "exportStream");
        return DCM_NORMAL;
    }
    CONDITION flushIfFull() { return space() <= FLUSH_MARGIN ? emit(0) : DCM_NORMAL; }
};

struct ExportState {
    DCM_ObjectRecord* object;
    Encoding encoding;
    bool part10;
    uint32_t fileCode; // encoding of the data set after group 0002
};

bool isPixelData(const DCM_ElementItem* e) {
    return e->element.tag == DCM_PIXEL_DATA;
}

bool undefinedPixelData(const DCM_ElementItem* e) {
    return isPixelData(e) && e->element.length == UNDEFINED_LENGTH;
}

// In explicit VR, codes that are not DICOM representations (unknown,
// retired without one, unresolved context) and short-form values too long
// for a 16-bit length go out as UN, which every reader can skip.
bool writtenAsUN(const DCM_ElementItem* e) {
    const DCM_Vr vr = e->element.representation;
    if (vr == DCM_DLM || e->element.tag == WAVEFORM_DATA) return false;
    const PRV_VrProperties* row = PRV_Vr(vr);
    if (row != nullptr && !row->dicom) return !isPixelData(e);
    return !PRV_IsLongFormVR(vr) && e->paddedLength > 0xFFFF;
}

DCM_Vr headerVR(const DCM_ElementItem* e) {
    // A sequence stays one whatever its tag: an OB header over items could
    // never be read back.
    if (e->element.representation == DCM_SQ) return DCM_SQ;
    if (e->element.tag == WAVEFORM_DATA || undefinedPixelData(e)) return DCM_OB;
    if (isPixelData(e) && e->element.representation != DCM_OB &&
        e->element.representation != DCM_OW)
        return DCM_OW;
    if (writtenAsUN(e)) return DCM_UN;
    return e->element.representation;
}

uint32_t headerLength(const DCM_ElementItem* e) {
    if (e->element.representation == DCM_SQ || undefinedPixelData(e)) return UNDEFINED_LENGTH;
    return e->paddedLength;
}

void writeTagLength(unsigned char* p, DCM_Tag tag, uint32_t length, uint32_t order) {
    put16(p, DCM_TAG_GROUP(tag), order);
    put16(p + 2, DCM_TAG_ELEMENT(tag), order);
    put32(p + 4, length, order);
}

// Writes one element header (8 bytes, or 12 for an explicit long form).
void exportElementHeader(Sink& sink, const DCM_ElementItem* e, const Encoding& enc) {
    unsigned char* p = sink.position();
    const uint32_t length = headerLength(e);
    if (!enc.explicitVR || e->element.representation == DCM_DLM) {
        writeTagLength(p, e->element.tag, length, enc.byteOrder);
        sink.count += 8;
        return;
    }
    put16(p, DCM_TAG_GROUP(e->element.tag), enc.byteOrder);
    put16(p + 2, DCM_TAG_ELEMENT(e->element.tag), enc.byteOrder);
    const DCM_Vr vr = headerVR(e);
    const char* text = PRV_VrText(vr);
    if (text == nullptr) text = "xx";
    p[4] = static_cast<unsigned char>(text[0]);
    p[5] = static_cast<unsigned char>(text[1] ? text[1] : ' ');
    if (PRV_IsLongFormVR(vr)) {
        p[6] = p[7] = 0;
        put32(p + 8, length, enc.byteOrder);
        sink.count += 12;
    } else {
        put16(p + 6, static_cast<uint16_t>(length), enc.byteOrder);
        sink.count += 8;
    }
}

void writeDelimiter(Sink& sink, DCM_Tag tag, uint32_t length, uint32_t order) {
    writeTagLength(sink.position(), tag, length, order);
    sink.count += 8;
}

// Bytes of one number of the value, 1 for texts and bytes: no unit is
// split between two buffers.
uint32_t unitOf(DCM_Vr vr) {
    const PRV_VrProperties* row = PRV_Vr(vr);
    return row != nullptr && row->number != 0 ? row->number : 1;
}

// Converts n bytes of an in-memory value into the target byte order.
void convertValue(const DCM_ObjectRecord* object, const DCM_ElementItem* e,
                  const unsigned char* src, unsigned char* dst, uint32_t n, uint32_t order) {
    const DCM_Vr vr = e->element.representation;
    const uint32_t unit = unitOf(vr);
    bool reverse = order == DCM_ORDER_BIG;
    if (isPixelData(e))
        reverse = order != e->byteOrder && object->bitsAllocated == 16 && vr == DCM_OW;
    if (vr == DCM_AT) {
        // Host tags hold the group in the high half; the wire wants group first.
        for (uint32_t i = 0; i + 4 <= n; i += 4) {
            uint32_t tag;
            std::memcpy(&tag, src + i, 4);
            put16(dst + i, static_cast<uint16_t>(tag >> 16), order);
            put16(dst + i + 2, static_cast<uint16_t>(tag), order);
        }
        // A trailing half tag is still a 16-bit number.
        uint32_t i = n / 4 * 4;
        if (n - i >= 2) {
            uint16_t half;
            std::memcpy(&half, src + i, 2);
            put16(dst + i, half, order);
            i += 2;
        }
        std::memcpy(dst + i, src + i, n - i);
        return;
    }
    if (unit == 1 || !reverse) {
        std::memcpy(dst, src, n);
        return;
    }
    uint32_t i = 0;
    for (; i + unit <= n; i += unit)
        for (uint32_t k = 0; k < unit; ++k)
            dst[i + k] = src[i + unit - 1 - k];
    std::memcpy(dst + i, src + i, n - i);
}

CONDITION shortRead(DCM_ObjectRecord* object, uint32_t got, uint32_t wanted) {
    char detail[96];
    std::snprintf(detail, sizeof detail, "byte count: %d %d, errno: %d", static_cast<int>(got),
                  static_cast<int>(wanted), errno);
    PRV_Push(DCM_GENERAL_WARNING, "exportData", detail);
    return PRV_Push(DCM_FILE_ACCESS_FAILED, object->fileName, "exportData");
}

// Copies up to n bytes of a value left in the file or stream.
CONDITION exportStoredData(DCM_ObjectRecord* object, DCM_ElementItem* e, unsigned char* dst,
                           uint32_t n, uint32_t order, bool raw) {
    uint32_t got = 0;
    if (PRV_ReadStoredBytes(object, e->exportCursor, dst, n, &got) != DCM_NORMAL || got != n)
        return shortRead(object, got, n);
    if (!raw && order != e->byteOrder) {
        DCM_ElementSpec piece = e->element;
        piece.value = dst;
        piece.length = n;
        PRV_SwapValueBytes(object, &piece);
    }
    e->exportCursor += n;
    return DCM_NORMAL;
}

// Bytes of the value as written: the padded length, or for encapsulated
// Pixel Data its fragments and delimiter exactly as they were read.
uint32_t valueBytes(const DCM_ElementItem* e) {
    return undefinedPixelData(e) ? e->consumedLength : e->paddedLength;
}

CONDITION exportValue(ExportState& st, Sink& sink, DCM_ElementItem* e) {
    const uint32_t total = valueBytes(e);
    const bool raw = undefinedPixelData(e);
    const bool stored = e->element.value == nullptr;
    const uint32_t unit = raw ? 1 : unitOf(e->element.representation);
    if (raw && st.encoding.byteOrder != e->byteOrder)
        return PRV_Push(DCM_ILLEGAL_OPTION,
                        "Byte order of encapsulated Pixel Data in exportStream");
    e->exportCursor = e->fileOffset;
    uint32_t done = 0;
    while (done < total) {
        CONDITION cond = sink.flushIfFull();
        if (cond != DCM_NORMAL) return cond;
        uint32_t n = total - done;
        if (n > sink.space()) {
            // Whole units only, so no unit is split across two buffers.
            n = sink.space() - sink.space() % (stored ? 2 : unit);
        }
        if (stored) {
            cond = exportStoredData(st.object, e, sink.position(), n, st.encoding.byteOrder, raw);
            if (cond != DCM_NORMAL) return cond;
        } else {
            const auto* src = static_cast<const unsigned char*>(e->element.value) + done;
            if (raw)
                std::memcpy(sink.position(), src, n);
            else
                convertValue(st.object, e, src, sink.position(), n, st.encoding.byteOrder);
        }
        if (PRV_Debug()) PRV_Trace("Export: (%08x) %d\n", e->element.tag, n);
        sink.count += n;
        done += n;
    }
    return sink.flushIfFull();
}

CONDITION exportObject(DCM_Object* handle, uint32_t options, Sink& sink, int depth);

CONDITION exportSequence(ExportState& st, Sink& sink, DCM_ElementItem* e, uint32_t options,
                         int depth) {
    CONDITION cond = sink.emit(0);
    if (cond != DCM_NORMAL) return cond;
    auto* items = static_cast<LST_List*>(e->element.value);
    for (LST_Node* n = items ? items->head : nullptr; n != nullptr; n = n->next) {
        auto* item = reinterpret_cast<DCM_SequenceItem*>(n);
        cond = exportObject(&item->object, options, sink, depth + 1);
        if (cond != DCM_NORMAL) return cond;
    }
    writeDelimiter(sink, SEQUENCE_DELIMITER, 0, st.encoding.byteOrder);
    return DCM_NORMAL;
}

bool isGroupLength(const DCM_ElementItem* e) {
    return DCM_TAG_ELEMENT(e->element.tag) == 0;
}

uint32_t headerSize(const DCM_ElementItem* e, const Encoding& enc) {
    if (!enc.explicitVR || e->element.representation == DCM_DLM) return 8;
    return PRV_IsLongFormVR(headerVR(e)) ? 12 : 8;
}

uint64_t objectBodySize(const DCM_ObjectRecord* object, const Encoding& enc);

// Bytes one element takes as written, sequences with all their items.
uint64_t writtenSize(const DCM_ElementItem* e, const Encoding& enc) {
    uint64_t size = headerSize(e, enc);
    if (e->element.representation != DCM_SQ) return size + valueBytes(e);
    auto* items = static_cast<const LST_List*>(e->element.value);
    for (LST_Node* n = items ? items->head : nullptr; n != nullptr; n = n->next)
        size += 16 + objectBodySize(reinterpret_cast<DCM_SequenceItem*>(n)->object, enc);
    return size + 8;
}

// An item's elements as written: group lengths only for 0000 and 0002.
uint64_t objectBodySize(const DCM_ObjectRecord* object, const Encoding& enc) {
    uint64_t size = 0;
    for (LST_Node* gn = object->groups->head; gn != nullptr; gn = gn->next) {
        auto* g = reinterpret_cast<DCM_GroupItem*>(gn);
        for (LST_Node* n = g->elements->head; n != nullptr; n = n->next) {
            auto* e = reinterpret_cast<DCM_ElementItem*>(n);
            if (isGroupLength(e) && g->group != 0x0000 && g->group != 0x0002) continue;
            size += writtenSize(e, enc);
        }
    }
    return size;
}

// The group length: the bytes of the rest of the group as written. Only
// groups 0000 and 0002 go out with theirs; the others keep the sum of
// (padded length + 8), plus 4 per long form in explicit VR.
uint32_t groupLengthFor(const DCM_GroupItem* g, const Encoding& enc) {
    if (g->group != 0x0000 && g->group != 0x0002)
        return enc.explicitVR ? g->groupLength + 4 * g->longFormCount : g->groupLength;
    uint64_t length = 0;
    for (LST_Node* n = g->elements->head; n != nullptr; n = n->next) {
        auto* e = reinterpret_cast<DCM_ElementItem*>(n);
        if (!isGroupLength(e)) length += writtenSize(e, enc);
    }
    return static_cast<uint32_t>(length);
}

CONDITION exportGroup(ExportState& st, Sink& sink, DCM_GroupItem* g, uint32_t options, int depth) {
    LST_Node* n = g->elements->head;
    if (n != nullptr && isGroupLength(reinterpret_cast<DCM_ElementItem*>(n))) {
        PRV_StoreGroupLength(g, groupLengthFor(g, st.encoding));
        if (g->group != 0x0000 && g->group != 0x0002) n = n->next;
    }
    for (; n != nullptr; n = n->next) {
        auto* e = reinterpret_cast<DCM_ElementItem*>(n);
        CONDITION cond = sink.flushIfFull();
        if (cond != DCM_NORMAL) return cond;
        exportElementHeader(sink, e, st.encoding);
        cond = e->element.representation == DCM_SQ ? exportSequence(st, sink, e, options, depth)
                                                   : exportValue(st, sink, e);
        if (cond != DCM_NORMAL) return cond;
    }
    return DCM_NORMAL;
}

// The encoding code of the object's (0002,0010).
CONDITION transferSyntaxEncoding(DCM_Object* handle, uint32_t* code) {
    char uid[65] = "";
    DCM_ElementSpec spec{};
    spec.tag = DCM_MAKETAG(0x0002, 0x0010);
    spec.representation = DCM_UI;
    spec.length = sizeof uid - 1;
    spec.value = uid;
    CONDITION cond = DCM_ParseObject(handle, &spec, 1, nullptr, 0, nullptr);
    if (cond != DCM_NORMAL) return cond;
    *code = PRV_TransferSyntaxCode(uid, std::strlen(uid));
    if (*code != 0) return DCM_NORMAL;
    // Only the three uncompressed syntaxes can be written; say which one was asked for.
    char detail[128];
    std::snprintf(detail, sizeof detail, "transfer syntax %s cannot be written in exportStream",
                  uid);
    return PRV_Push(DCM_ILLEGAL_OPTION, detail);
}

CONDITION exportPreamble(DCM_ObjectRecord* object, Sink& sink) {
    if (sink.capacity < 132)
        return PRV_Push(DCM_EXPORT_BUFFER_TOO_SHORT, static_cast<int>(sink.capacity),
                        "exportPreamble");
    std::memcpy(sink.position(), object->preamble, 128);
    std::memcpy(sink.position() + 128, "DICM", 4);
    sink.count += 132;
    return DCM_NORMAL;
}

CONDITION illegalByteOrder(const char* routine) {
    return PRV_Push(DCM_ILLEGAL_OPTION, "Byte order", routine);
}

CONDITION exportObject(DCM_Object* handle, uint32_t options, Sink& sink, int depth) {
    CONDITION cond = PRV_ValidateObject(handle, "exportStream");
    if (cond != DCM_NORMAL) return cond;
    ExportState st{*handle, {}, false, 0};
    if (options & DCM_PART10_FILE) {
        st.part10 = true;
        options = (options & ~DCM_ENCODING_MASK) | DCM_LITTLE_EXPLICIT;
        cond = transferSyntaxEncoding(handle, &st.fileCode);
        if (cond != DCM_NORMAL) return cond;
    }
    if (!encodingFromCode(options, &st.encoding)) return illegalByteOrder("exportStream");
    // Sequences and items always go out with undefined length.
    options |= DCM_UNDEFINED_LENGTHS;
    const uint32_t itemOptions = options & ~DCM_PART10_FILE;

    if (st.part10) {
        cond = exportPreamble(st.object, sink);
        if (cond != DCM_NORMAL) return cond;
    }
    if (depth > 0) writeDelimiter(sink, ITEM_TAG, UNDEFINED_LENGTH, st.encoding.byteOrder);
    for (LST_Node* n = st.object->groups->head; n != nullptr; n = n->next) {
        auto* g = reinterpret_cast<DCM_GroupItem*>(n);
        if (st.part10 && g->group != 0x0002) {
            // The data set after the meta group is in the file's own syntax.
            st.part10 = false;
            encodingFromCode(st.fileCode, &st.encoding);
        }
        uint32_t nested = (itemOptions & ~DCM_ENCODING_MASK) | codeOf(st.encoding);
        cond = exportGroup(st, sink, g, nested, depth);
        if (cond != DCM_NORMAL) return cond;
    }
    if (depth > 0) {
        cond = sink.flushIfFull();
        if (cond != DCM_NORMAL) return cond;
        writeDelimiter(sink, ITEM_DELIMITER, 0, st.encoding.byteOrder);
    }
    return sink.emit(depth == 0 ? 1 : 0);
}

CONDITION exportStream(DCM_Object* handle, uint32_t options, void* buffer, uint32_t length,
                       DCM_OutputFunction output, void* ctx, const char* routine) {
    CONDITION cond = PRV_ValidateObject(handle, routine);
    if (cond != DCM_NORMAL) return cond;
    if (buffer == nullptr || output == nullptr) return PRV_Push(DCM_NULL_ADDRESS, routine);
    if (length <= FLUSH_MARGIN)
        return PRV_Push(DCM_EXPORT_BUFFER_TOO_SHORT, static_cast<int>(length), routine);
    Sink sink{static_cast<unsigned char*>(buffer), length, 0, output, ctx};
    return exportObject(handle, options, sink, 0);
}

// DCM_WriteFile gathers the encoder's 2048-byte pieces into larger writes.
// A plain record (it comes from PRV_Malloc).
struct FileWriter {
    int fd;
    unsigned char pending[65536];
    uint32_t used;

    CONDITION writeAll(const unsigned char* p, size_t n) {
        while (n > 0) {
            ssize_t w = ::write(fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0)
                return PRV_Push(DCM_FILE_IO_ERROR, "", std::strerror(w < 0 ? errno : ENOSPC));
            p += w;
            n -= static_cast<size_t>(w);
        }
        return DCM_NORMAL;
    }
    CONDITION flushPending() {
        CONDITION cond = writeAll(pending, used);
        used = 0;
        return cond;
    }
};

CONDITION writeFile(void* buffer, uint32_t length, int last, void* ctx) {
    auto* w = static_cast<FileWriter*>(ctx);
    if (length > sizeof w->pending - w->used) {
        CONDITION cond = w->flushPending();
        if (cond != DCM_NORMAL) return cond;
    }
    if (length > sizeof w->pending) {
        CONDITION cond = w->writeAll(static_cast<unsigned char*>(buffer), length);
        if (cond != DCM_NORMAL) return cond;
    } else {
        std::memcpy(w->pending + w->used, buffer, length);
        w->used += length;
    }
    return last ? w->flushPending() : DCM_NORMAL;
}

CONDITION countExportBytes(void*, uint32_t length, int, void* ctx) {
    *static_cast<uint32_t*>(ctx) += length;
    return DCM_NORMAL;
}

} // namespace

CONDITION DCM_ExportStream(DCM_Object* object, uint32_t options, void* buffer,
                           uint32_t bufferLength, DCM_OutputFunction output, void* ctx) {
    return exportStream(object, options, buffer, bufferLength, output, ctx, "DCM_ExportStream");
}

CONDITION DCM_WriteFile(DCM_Object* object, uint32_t options, const char* fileName) {
    CONDITION cond = PRV_ValidateObject(object, "DCM_WriteFile");
    if (cond != DCM_NORMAL) return cond;
    if (fileName == nullptr) return PRV_Push(DCM_NULL_ADDRESS, "DCM_WriteFile");
    // Had before the file is made, so that exhausted memory leaves no empty file.
    PRV_Owned<FileWriter> writer(static_cast<FileWriter*>(PRV_Malloc(sizeof(FileWriter))));
    if (writer == nullptr)
        return PRV_Push(DCM_MALLOC_FAILED, static_cast<long>(sizeof(FileWriter)), "DCM_WriteFile");
    writer->used = 0;
    int fd = ::open(fileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return PRV_Push(DCM_FILE_CREATE_FAILED, fileName, std::strerror(errno));
    writer->fd = fd;
    unsigned char buffer[2048];
    cond = exportStream(object, options, buffer, sizeof buffer, writeFile, writer.get(),
                        "DCM_WriteFile");
    if (::close(fd) != 0 && cond == DCM_NORMAL)
        cond = PRV_Push(DCM_FILE_IO_ERROR, fileName, std::strerror(errno));
    return cond;
}

CONDITION DCM_ComputeExportSize(DCM_Object* object, uint32_t options, uint32_t* size) {
    CONDITION cond = PRV_ValidateObject(object, "DCM_ComputeExportSize");
    if (cond != DCM_NORMAL) return cond;
    if (size == nullptr) return PRV_Push(DCM_NULL_ADDRESS, "DCM_ComputeExportSize");
    *size = 0;
    unsigned char buffer[2048];
    return exportStream(object, options, buffer, sizeof buffer, countExportBytes, size,
                        "DCM_ComputeExportSize");
}
