// Multi-valued texts: one caller record per value, and records joined back
// into one backslash-separated value.
#include <cstdlib>
#include <cstring>

#include "dcm/dcmprivate.h"

namespace {

bool isSeparator(char c) {
    return c == ' ' || c == '\\';
}

// Walks a text value. Leading spaces of each value and empty values are
// dropped; a final pad space or a final backslash never reaches a value.
class ValueCursor {
  public:
    ValueCursor(const char* value, uint32_t length) : p_(value), n_(value ? length : 0) {}

    bool next(const char** start, size_t* length) {
        while (n_ > 1 && isSeparator(*p_))
            advance();
        if (n_ == 1 && isSeparator(*p_)) n_ = 0;
        if (n_ == 0) return false;
        *start = p_;
        while (n_ > 1 && *p_ != '\\')
            advance();
        if (n_ == 1 && !isSeparator(*p_)) advance();
        size_t len = static_cast<size_t>(p_ - *start);
        while (len > 0 && (*start)[len - 1] == '\0')
            len--; // UI padding
        *length = len;
        return true;
    }

  private:
    void advance() {
        p_++;
        n_--;
    }
    const char* p_;
    uint32_t n_;
};

} // namespace

// Refuses, before any record is made, a value that would not fit with its
// NUL into the record after textOffset.
CONDITION DCM_GetElementValueList(DCM_Object* object, DCM_Tag tag, size_t recordSize,
                                  size_t textOffset, LST_List** list) {
    static const char routine[] = "DCM_GetElementValueList";
    CONDITION cond = PRV_ValidateObject(object, routine);
    if (cond != DCM_NORMAL) return cond;
    if (list == nullptr || *list == nullptr) return PRV_Push(DCM_NULL_ADDRESS, routine);
    const DCM_ElementItem* e = PRV_FindElement(*object, tag);
    if (e == nullptr)
        return PRV_Push(DCM_ELEMENT_NOT_FOUND, DCM_TAG_GROUP(tag), DCM_TAG_ELEMENT(tag), routine);
    if (!DCM_IsStringVR(e->element.representation))
        return PRV_Push(DCM_UNEXPECTED_REPRESENTATION, routine, "string", DCM_TAG_GROUP(tag),
                        DCM_TAG_ELEMENT(tag));
    // The text must start after the record's list link and leave room for a NUL.
    if (textOffset < sizeof(LST_Node) || textOffset >= recordSize)
        return PRV_Push(DCM_ILLEGAL_CONTEXT, routine);
    const size_t room = recordSize - textOffset - 1;

    const auto* value = static_cast<const char*>(e->element.value);
    const char* start = nullptr;
    size_t length = 0;
    for (ValueCursor scan(value, e->element.length); scan.next(&start, &length);)
        if (length > room)
            return PRV_Push(DCM_EXPORT_BUFFER_TOO_SHORT, static_cast<int>(recordSize), routine);

    for (ValueCursor values(value, e->element.length); values.next(&start, &length);) {
        PRV_Owned<char> record(static_cast<char*>(PRV_Calloc(recordSize)));
        if (record == nullptr)
            return PRV_Push(DCM_MALLOC_FAILED, static_cast<long>(recordSize), routine);
        std::memcpy(record.get() + textOffset, start, length);
        if (LST_Enqueue(list, record.get()) != LST_NORMAL)
            return PRV_Push(DCM_LIST_FAILURE, routine);
        record.release(); // the caller's list owns it
    }
    return DCM_NORMAL;
}

CONDITION DCM_ListToString(LST_List* list, size_t textOffset, char** text) {
    static const char routine[] = "DCM_ListToString";
    if (text == nullptr) return PRV_Push(DCM_NULL_ADDRESS, routine);
    *text = nullptr;
    if (list == nullptr || LST_Head(&list) == nullptr) return DCM_NORMAL;

    size_t total = 0;
    for (auto* n = static_cast<LST_Node*>(LST_Head(&list)); n != nullptr; n = n->next)
        total += std::strlen(reinterpret_cast<const char*>(n) + textOffset) + 1;
    PRV_Owned<char> joined(static_cast<char*>(PRV_Malloc(total)));
    if (joined == nullptr) return PRV_Push(DCM_MALLOC_FAILED, static_cast<long>(total), routine);

    auto* n = static_cast<LST_Node*>(LST_Head(&list));
    if (n == nullptr) return PRV_Push(DCM_LIST_FAILURE, routine);
    char* out = joined.get();
    for (; n != nullptr; n = n->next) {
        const char* t = reinterpret_cast<const char*>(n) + textOffset;
        size_t len = std::strlen(t);
        std::memcpy(out, t, len);
        out += len;
        *out++ = '\\';
    }
    out[-1] = '\0';
    *text = joined.release();
    return DCM_NORMAL;
}

// A missing or empty list has no value to add and is refused rather than
// adding an empty element the caller did not ask for.
CONDITION DCM_AddElementFromList(DCM_Object* object, const DCM_ElementSpec* spec, LST_List* list,
                                 size_t textOffset) {
    static const char routine[] = "DCM_AddElementFromList";
    CONDITION cond = PRV_ValidateObject(object, routine);
    if (cond != DCM_NORMAL) return cond;
    if (spec == nullptr || list == nullptr) return PRV_Push(DCM_NULL_ADDRESS, routine);
    if (LST_Head(&list) == nullptr) return PRV_Push(DCM_LIST_FAILURE, routine);

    DCM_ElementSpec copy = *spec;
    char* joined = nullptr;
    cond = DCM_ListToString(list, textOffset, &joined);
    PRV_Owned<char> text(joined);
    if (cond != DCM_NORMAL) return cond;
    copy.value = text.get();
    copy.length = static_cast<uint32_t>(std::strlen(text.get()));
    return DCM_AddElement(object, &copy);
}
