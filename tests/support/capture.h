// Collects what is written to std::cerr for the life of the object.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

struct CerrToString {
    std::stringbuf buffer;
    std::streambuf* saved = std::cerr.rdbuf(&buffer);
    ~CerrToString() { std::cerr.rdbuf(saved); }
    CerrToString() = default;
    CerrToString(const CerrToString&) = delete;
    CerrToString& operator=(const CerrToString&) = delete;
    std::string text() const { return buffer.str(); }
};
