#pragma once

#include "support/gbk_text.h"

#include <cstdint>
#include <string>

// The messages about PortMap.ini that the program adds to the refusals of
// the editor commands: short sentences of our own, GBK.

// Whether the errno came from reading the file or from writing it: a
// missing permission reads differently.
enum class FileAccess : std::uint8_t { Read, Write };

// The reason in words, e.g. "没有写入权限" for EACCES when writing.
GbkText fileFailureReason(int error, FileAccess access);

// Why a file must stay as it is for the rest of the run, e.g.
// "无法读取（没有读取权限）"; completes "配置文件PortMap.ini…".
GbkText unreadableFileReason(int readError);
GbkText fileBeyondBoundReason(std::int32_t storedCount);

// Start-up: the file is kept as it is for the rest of the run.
GbkText fileKeptMessage(const GbkText& reason);
// A command that would have saved a kept file: not saved, not applied.
GbkText keptFileRefusalMessage(const GbkText& reason);
// A command whose save failed: not applied. Names the file it tried
// (`path`, as the file system spells it: UTF-8).
GbkText saveFailedMessage(int error, FileAccess access, const std::string& path);
// Add when the table holds as many mappings as a load reads back.
GbkText mappingBoundMessage();
