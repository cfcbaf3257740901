// A session on the scripted line, and small byte helpers for the engine's unit tests.
#pragma once

#include "fakeline.h"
#include "header_configure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class UartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The scripted line is shared by all tests, so requests recorded by an earlier one must be
        // cleared first.
        fakeline::Reset();
        s = uart_create_session();
        ASSERT_NE(nullptr, s);
        uart_open_port(s, L"COM7");
        ASSERT_EQ(fakeline::Handle(), s->port);
    }
    void TearDown() override { uart_destroy_session(s); }

    fakeline::Device& dev() { return fakeline::Dev(); }
    const std::vector<fakeline::Request>& reqs() { return fakeline::Dev().requests; }

    UART_SESSION* s = nullptr;
};

// Packs each word into four bytes, lowest first: 0x80001000 becomes 00 10 00 80.
inline std::vector<uint8_t> Le(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return out;
}

// Gives the same bytes for the same seed, so a test can build its expected data again. Bits 16 to
// 23 are taken because the low bits of such a generator repeat quickly. Seed 1 gives 0xC6 first.
inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 1)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        v[i] = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

// Records every progress and error callback of a session.
struct Calls {
    std::vector<std::pair<std::wstring, int>> progress;
    std::vector<std::pair<int, std::wstring>> errors;
    // The callbacks carry no pointer to their recorder, so they find it here. It is null until
    // Attach runs.
    static Calls*& Current()
    {
        static Calls* c = nullptr;
        return c;
    }
    static void __cdecl OnProgress(UART_SESSION*, const CString* name, int percent)
    {
        Current()->progress.emplace_back(std::wstring(name ? (const wchar_t*)*name : L""), percent);
    }
    static void __cdecl OnError(UART_SESSION*, int code, const CString* text)
    {
        Current()->errors.emplace_back(code, std::wstring(text ? (const wchar_t*)*text : L""));
    }
    // Only the recorder attached last receives calls, for every session, and it must outlive them.
    void Attach(UART_SESSION* s)
    {
        Current() = this;
        s->progressCallback = OnProgress;
        s->errorCallback = OnError;
    }
    std::vector<int> Percents() const
    {
        std::vector<int> p;
        for (auto& e : progress) p.push_back(e.second);
        return p;
    }
};
