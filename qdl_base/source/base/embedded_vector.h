// A vector that keeps its first N elements inside the object and moves to one heap block only
// beyond them: the fetcher's send and receive buffers (2048 bytes inline), the host selection's
// candidate list (8 pointers) and server snapshot (4 references) cost no allocation in the
// ordinary case.
#pragma once

#include <cstddef>
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace vmr {

template <class T, size_t N>
class embedded_vector {
public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    embedded_vector() = default;
    embedded_vector(std::initializer_list<T> values) {
        reserve(values.size());
        for (const T& value : values) push_back(value);
    }
    embedded_vector(const embedded_vector& other) {
        reserve(other.m_size);
        for (const T& value : other) push_back(value);
    }
    // Inline elements are moved one by one; a heap block changes hands.
    embedded_vector(embedded_vector&& other) noexcept { TakeFrom(other); }
    embedded_vector& operator=(const embedded_vector& other) {
        if (this != &other) {
            clear();
            reserve(other.m_size);
            for (const T& value : other) push_back(value);
        }
        return *this;
    }
    embedded_vector& operator=(embedded_vector&& other) noexcept {
        if (this != &other) {
            clear();
            ReleaseHeap();
            TakeFrom(other);
        }
        return *this;
    }
    ~embedded_vector() {
        clear();
        ReleaseHeap();
    }

    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }
    bool empty() const { return m_size == 0; }
    // True while the elements live inside the object.
    bool is_inline() const { return m_data == Inline(); }

    T* data() { return m_data; }
    const T* data() const { return m_data; }
    T* begin() { return m_data; }
    T* end() { return m_data + m_size; }
    const T* begin() const { return m_data; }
    const T* end() const { return m_data + m_size; }
    T& operator[](size_t i) { return m_data[i]; }
    const T& operator[](size_t i) const { return m_data[i]; }
    T& front() { return m_data[0]; }
    T& back() { return m_data[m_size - 1]; }
    const T& front() const { return m_data[0]; }
    const T& back() const { return m_data[m_size - 1]; }

    // Grows the capacity to at least count (to twice the old one when that is more).
    void reserve(size_t count) {
        if (count <= m_capacity) return;
        size_t grown = m_capacity * 2;
        if (grown < count) grown = count;
        T* block = static_cast<T*>(::operator new(grown * sizeof(T), std::align_val_t(alignof(T))));
        for (size_t i = 0; i < m_size; ++i) {
            new (block + i) T(std::move(m_data[i]));
            m_data[i].~T();
        }
        ReleaseHeap();
        m_data = block;
        m_capacity = grown;
    }
    template <class... Args>
    T& emplace_back(Args&&... args) {
        if (m_size == m_capacity) reserve(m_size + 1);
        T* slot = new (m_data + m_size) T(std::forward<Args>(args)...);
        ++m_size;
        return *slot;
    }
    void push_back(const T& value) { emplace_back(value); }
    void push_back(T&& value) { emplace_back(std::move(value)); }
    void pop_back() { m_data[--m_size].~T(); }
    // New elements are value-initialised (zero for bytes and pointers).
    void resize(size_t count) {
        while (m_size > count) pop_back();
        reserve(count);
        while (m_size < count) emplace_back();
    }
    // Appends count elements copied from values.
    void append(const T* values, size_t count) {
        reserve(m_size + count);
        for (size_t i = 0; i < count; ++i) push_back(values[i]);
    }
    // Removes [first, last), keeping the order of the rest.
    T* erase(T* first, T* last) {
        if (first == last) return first;
        T* out = std::move(last, end(), first);
        while (end() != out) pop_back();
        return first;
    }
    T* erase(T* at) { return erase(at, at + 1); }
    // Destroys the elements; the capacity stays.
    void clear() {
        while (m_size > 0) pop_back();
    }

private:
    T* Inline() { return reinterpret_cast<T*>(m_inline); }
    const T* Inline() const { return reinterpret_cast<const T*>(m_inline); }
    void ReleaseHeap() {
        if (m_data != Inline()) {
            ::operator delete(m_data, std::align_val_t(alignof(T)));
            m_data = Inline();
            m_capacity = N;
        }
    }
    // Requires this vector empty and inline.
    void TakeFrom(embedded_vector& other) {
        if (other.m_data != other.Inline()) {
            m_data = other.m_data;
            m_capacity = other.m_capacity;
            m_size = other.m_size;
            other.m_data = other.Inline();
            other.m_capacity = N;
            other.m_size = 0;
            return;
        }
        for (size_t i = 0; i < other.m_size; ++i) new (Inline() + i) T(std::move(other.m_data[i]));
        m_size = other.m_size;
        other.clear();
    }

    alignas(T) unsigned char m_inline[N * sizeof(T)];
    T* m_data = Inline();
    size_t m_size = 0;
    size_t m_capacity = N;
};

}  // namespace vmr
