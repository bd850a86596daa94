// The device side of a pseudo-terminal pair in a test: reads what the link sends and
// writes what the test wants it to answer.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "bytes.h"
#include "platform/pty.h"

// A new pair; fails the current test when none can be made.
std::unique_ptr<platform::PtyMaster> MakePty();

// Reads until count bytes are in or timeout has run out; returns what came.
Bytes ReadCount(platform::PtyMaster& pty, size_t count,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

// Reads whatever arrives until the line has been quiet for `quiet`.
Bytes ReadUntilQuiet(platform::PtyMaster& pty,
                     std::chrono::milliseconds quiet = std::chrono::milliseconds(50));

Bytes HexBytes(std::string_view hex);
