// Shared by the client's tests: the elements of an identifier as text, the
// form's texts as records, record lists and captured console output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/lookup_desk/query_interface.h"
#include "dcm/dcm.h"

namespace apptest {

// Every element of the object but group lengths, by tag, as its value text
// (pad removed).
inline std::map<DCM_Tag, std::string> elements(DCM_Object* object) {
    std::map<DCM_Tag, std::string> out;
    // The callback captures nothing, so the map reaches it through ctx, the last argument.
    DCM_ScanParseObject(
        object, nullptr, 0, nullptr, 0,
        [](const DCM_ElementSpec* e, void* ctx) -> CONDITION {
            if (DCM_TAG_ELEMENT(e->tag) == 0) return DCM_NORMAL;
            std::string text;
            // An element without a value still gets an entry, with empty text. The length is
            // passed so that a zero byte inside a value does not end it.
            if (e->value != nullptr) text.assign(static_cast<const char*>(e->value), e->length);
            while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
                text.pop_back();
            (*static_cast<std::map<DCM_Tag, std::string>*>(ctx))[e->tag] = text;
            return DCM_NORMAL;
        },
        &out);
    return out;
}

// Owns one DCM object for a scope. The overloaded & yields the handle's address, so &object can go
// straight to the C calls; the wrapper's own address would need std::addressof.
struct Object {
    DCM_Object handle = nullptr;
    Object() { DCM_CreateObject(&handle, 0); }
    ~Object() {
        if (handle != nullptr) DCM_CloseObject(&handle);
    }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    DCM_Object* operator&() { return &handle; }
};

inline ServerSettings server(int port, const char* called = "QRSCP") {
    ServerSettings s{};
    snprintf(s.host, sizeof s.host, "127.0.0.1");
    snprintf(s.port, sizeof s.port, "%d", port);
    snprintf(s.calledAETitle, sizeof s.calledAETitle, "%s", called);
    snprintf(s.callingAETitle, sizeof s.callingAETitle, "LOOKUP_DESK");
    return s;
}

// Fields other than these two are zeroed, and text too long for its field is cut.
inline PatientRecord keys(const char* id, const char* typed) {
    PatientRecord p{};
    snprintf(p.patientID, sizeof p.patientID, "%s", id);
    snprintf(p.typedName, sizeof p.typedName, "%s", typed);
    return p;
}

struct List {
    LST_List* handle = LST_Create();
    ~List() {
        // The records go first, while the list that holds them still exists.
        clearRecordList(&handle);
        if (handle != nullptr) LST_Destroy(&handle);
    }
    List() = default;
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    // The cast applies no offset, so Record must begin with its list node. The pointers still
    // belong to the list and must not be used after it.
    template <class Record> std::vector<Record*> records() const {
        std::vector<Record*> out;
        for (LST_Node* n = handle->head; n != nullptr; n = n->next)
            out.push_back(static_cast<Record*>(static_cast<void*>(n)));
        return out;
    }
};

// What an operation printed on both streams.
struct Output {
    std::string out, err;
};

template <class F> Output capture(F&& operation) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    operation();
    // Flushed while the capture is still on, so that buffered text counts as the operation's.
    fflush(stdout);
    fflush(stderr);
    Output o;
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

// Query options for a scope; what they were before afterwards.
struct WithOptions {
    // Initialized before either constructor's body runs, so it holds the options from before the
    // change.
    QueryOptions saved = queryOptions();
    explicit WithOptions(const QueryOptions& o) { setQueryOptions(o); }
    // Changes just the model and keeps the other options as they are.
    explicit WithOptions(QueryModel model) {
        QueryOptions o = saved;
        o.model = model;
        setQueryOptions(o);
    }
    ~WithOptions() { setQueryOptions(saved); }
    WithOptions(const WithOptions&) = delete;
    WithOptions& operator=(const WithOptions&) = delete;
};

inline size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

} // namespace apptest
