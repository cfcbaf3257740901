// CObject and the class registration list.
#include "afxobject.h"

#include <cstring>

namespace {
// Function-local, so registrations from any translation unit's static constructors
// find it built whatever the construction order.
const CRuntimeClass*& RegisteredHead()
{
    static const CRuntimeClass* head = nullptr;
    return head;
}
}  // namespace

CRuntimeClass CObject::classCObject = {"CObject", sizeof(CObject), 0xFFFF, nullptr, nullptr, nullptr};

const CRuntimeClass* CObject::GetRuntimeClass() const
{
    return &classCObject;
}

void CObject::Serialize(CArchive&)
{
}

bool CRuntimeClass::IsDerivedFrom(const CRuntimeClass* base) const
{
    for (const CRuntimeClass* c = this; c; c = c->m_pBaseClass)
        if (c == base) return true;
    return false;
}

const CRuntimeClass* CRuntimeClass::FromName(const char* className)
{
    if (!className) return nullptr;
    for (const CRuntimeClass* c = RegisteredHead(); c; c = c->m_pNextClass)
        if (strcmp(c->m_lpszClassName, className) == 0) return c;
    return nullptr;
}

AFX_CLASSINIT::AFX_CLASSINIT(CRuntimeClass* newClass)
{
    newClass->m_pNextClass = RegisteredHead();
    RegisteredHead() = newClass;
}
