// CArray: the framework's growable array, over std::vector.
#pragma once

#include <windows.h>

#include <vector>

// Wraps a std::vector behind signed indexes and sizes. Element access goes through at(), so a bad
// index throws std::out_of_range, and a negative one does too because it becomes a huge size_t.
// Inserting and removing use plain iterator arithmetic, where the caller must keep the range
// valid.
template <class TYPE, class ARG_TYPE = const TYPE&>
class CArray {
public:
    INT_PTR GetSize() const { return static_cast<INT_PTR>(m_data.size()); }
    INT_PTR GetCount() const { return GetSize(); }
    // Gives -1 for an empty array, so a loop up to and including it runs zero times.
    INT_PTR GetUpperBound() const { return GetSize() - 1; }
    bool IsEmpty() const { return m_data.empty(); }
    void SetSize(INT_PTR newSize) { m_data.resize(static_cast<size_t>(newSize)); }
    void RemoveAll() { m_data.clear(); }

    const TYPE& GetAt(INT_PTR i) const { return m_data.at(static_cast<size_t>(i)); }
    TYPE& ElementAt(INT_PTR i) { return m_data.at(static_cast<size_t>(i)); }
    void SetAt(INT_PTR i, ARG_TYPE v) { m_data.at(static_cast<size_t>(i)) = v; }
    const TYPE& operator[](INT_PTR i) const { return GetAt(i); }
    TYPE& operator[](INT_PTR i) { return ElementAt(i); }

    INT_PTR Add(ARG_TYPE v) { m_data.push_back(v); return GetUpperBound(); }
    // i may run from 0 to GetSize(); the array is not padded to reach a larger index.
    void InsertAt(INT_PTR i, ARG_TYPE v) { m_data.insert(m_data.begin() + i, v); }
    void RemoveAt(INT_PTR i, INT_PTR count = 1) { m_data.erase(m_data.begin() + i, m_data.begin() + i + count); }
    void Copy(const CArray& other) { m_data = other.m_data; }
    INT_PTR Append(const CArray& other)
    {
        INT_PTR at = GetSize();
        m_data.insert(m_data.end(), other.m_data.begin(), other.m_data.end());
        return at;
    }
    // The pointer holds only until the array next grows or is reassigned.
    TYPE* GetData() { return m_data.data(); }
    const TYPE* GetData() const { return m_data.data(); }

private:
    std::vector<TYPE> m_data;
};
