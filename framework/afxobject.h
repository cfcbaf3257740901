// CObject and the run-time class records through which serialisable classes register
// themselves by name and schema before any application code runs.
#pragma once

#include "afxarchive.h"

class CObject;

struct CRuntimeClass {
    const char* m_lpszClassName;
    int m_nObjectSize;
    UINT m_wSchema;                       // 0xFFFF for classes that are not serialisable
    CObject* (*m_pfnCreateObject)();
    const CRuntimeClass* m_pBaseClass;
    const CRuntimeClass* m_pNextClass;    // registration list

    CObject* CreateObject() const { return m_pfnCreateObject ? m_pfnCreateObject() : nullptr; }
    bool IsDerivedFrom(const CRuntimeClass* base) const;

    // The registered class of that name, or null.
    static const CRuntimeClass* FromName(const char* className);
};

// Adds a class record to the registration list (done by IMPLEMENT_SERIAL at static
// construction time).
struct AFX_CLASSINIT {
    explicit AFX_CLASSINIT(CRuntimeClass* newClass);
};

class CObject {
public:
    virtual const CRuntimeClass* GetRuntimeClass() const;
    virtual ~CObject() = default;
    virtual void Serialize(CArchive& ar);
    virtual void AssertValid() const {}
    virtual void Dump() const {}

    bool IsSerializable() const { return GetRuntimeClass()->m_wSchema != 0xFFFF; }
    bool IsKindOf(const CRuntimeClass* cls) const { return GetRuntimeClass()->IsDerivedFrom(cls); }

    static CRuntimeClass classCObject;

protected:
    CObject() = default;
    CObject(const CObject&) = default;
    CObject& operator=(const CObject&) = default;
};

#define RUNTIME_CLASS(class_name) (&class_name::class##class_name)

#define DECLARE_SERIAL(class_name)                                   \
public:                                                              \
    static CRuntimeClass class##class_name;                          \
    const CRuntimeClass* GetRuntimeClass() const override;           \
    static CObject* CreateObject();

#define IMPLEMENT_SERIAL(class_name, base_class_name, schema)                          \
    CObject* class_name::CreateObject() { return new class_name; }                     \
    CRuntimeClass class_name::class##class_name = {                                    \
        #class_name, sizeof(class_name), (schema), class_name::CreateObject,           \
        RUNTIME_CLASS(base_class_name), nullptr};                                      \
    static AFX_CLASSINIT _init_##class_name(&class_name::class##class_name);           \
    const CRuntimeClass* class_name::GetRuntimeClass() const { return RUNTIME_CLASS(class_name); }

// Run-time type information without creation or serialisation (type queries only).
#define DECLARE_DYNAMIC(class_name)                                  \
public:                                                              \
    static CRuntimeClass class##class_name;                          \
    const CRuntimeClass* GetRuntimeClass() const override;

#define IMPLEMENT_DYNAMIC(class_name, base_class_name)                                 \
    CRuntimeClass class_name::class##class_name = {                                    \
        #class_name, sizeof(class_name), 0xFFFF, nullptr,                              \
        RUNTIME_CLASS(base_class_name), nullptr};                                      \
    const CRuntimeClass* class_name::GetRuntimeClass() const { return RUNTIME_CLASS(class_name); }
