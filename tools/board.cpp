/*
 * Builds a sample board on disk from a handful of counts, with contents derived from record
 * numbers alone, so that equal sizes give equal records. MakeBoard settles the two directories,
 * then writes the configuration records and hands the MWORK files to WriteMWork. Records start
 * zeroed from Blank, get their strings through Text and go out as their in-memory bytes. Every
 * file ends up in WritePieces, which throws on failure; files written before that stay on disk.
 */
#include "board.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <kiv/general.h>

namespace kivboard {
namespace fs = std::filesystem;
namespace {

// Every path that the toolkit builds in MWORK adds 17 characters at most to the main directory.
constexpr std::size_t kLongestMainDirectory = 64;

// Writes the file from `records` pieces that `piece` gives one after the other.
void WritePieces(const fs::path& path, std::size_t records, const std::function<std::string(std::size_t)>& piece) {
  // Mode "wb" empties an existing file, so a board made again in the same place keeps no records
  // of a longer earlier one.
  std::FILE* file = std::fopen(path.string().c_str(), "wb");
  bool written = file != nullptr;
  for (std::size_t r = 0; written && r < records; ++r) {
    const std::string bytes = piece(r);
    written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  }
  // The order matters: a null file must not reach fclose, and fclose must run even after a failed
  // write so that the stream is released. Its result counts too, because buffered bytes may fail
  // to reach the disk only then.
  if (file == nullptr || std::fclose(file) != 0 || !written) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

void WriteBytes(const fs::path& path, const void* bytes, std::size_t length) {
  WritePieces(path, 1, [&](std::size_t) { return std::string(static_cast<const char*>(bytes), length); });
}

// An empty vector still creates its file, with length 0, which is how a board without conferences
// or users gets its files.
template <typename Record>
void WriteRecords(const fs::path& path, const std::vector<Record>& records) {
  WriteBytes(path, records.data(), records.size() * sizeof(Record));
}

template <typename Record>
Record Blank() {
  // The record must be a plain struct that memset may fill. Fields that a caller leaves alone are
  // therefore written as zeros.
  Record record;
  std::memset(&record, 0, sizeof record);
  return record;
}

// Text longer than N - 1 characters is cut, and the field always ends in a NUL.
template <std::size_t N>
void Text(char (&field)[N], const std::string& text) {
  std::snprintf(field, N, "%s", text.c_str());
}

template <std::size_t N>
void Text(unsigned char (&field)[N], const std::string& text) {
  std::snprintf(reinterpret_cast<char*>(field), N, "%s", text.c_str());
}

// Keys in ascending order, as the searches expect, each with its user's record number.
std::vector<UserIndexEntry> Index(int users, std::uint32_t multiplier) {
  // The product wraps at 32 bits. With multiplier 2654435761, user 1 has that key and user 2 has
  // 5308871522 - 4294967296 = 1013904226, so user 2 sorts before user 1. An odd multiplier keeps
  // the keys of different users distinct.
  std::vector<UserIndexEntry> entries;
  for (int n = 1; n <= users; ++n) entries.push_back({std::uint32_t(n) * multiplier, std::int16_t(n)});
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.UserKey < b.UserKey; });
  return entries;
}

void WriteMWork(const fs::path& mwork, const BoardSize& size) {
  fs::create_directories(mwork);
  std::vector<MCONFDATA> conferences(std::size_t(size.conferences), Blank<MCONFDATA>());
  for (int c = 0; c < size.conferences; ++c) Text(conferences[std::size_t(c)].Data, "Conference " + std::to_string(c + 1));
  WriteRecords(mwork / "MCONF.DAT", conferences);
  std::vector<FAREADATA> areas(std::size_t(size.fileAreas), Blank<FAREADATA>());
  for (int a = 0; a < size.fileAreas; ++a) Text(areas[std::size_t(a)].Data, "File area " + std::to_string(a + 1));
  WriteRecords(mwork / "FAREA.DAT", areas);

  std::vector<USERSDATA> users(std::size_t(size.users), Blank<USERSDATA>());
  for (int u = 0; u < size.users; ++u) {
    Text(users[std::size_t(u)].Reserved1, "User " + std::to_string(u + 1));
    users[std::size_t(u)].MessagesPosted = std::uint32_t(u % 100);
  }
  WriteRecords(mwork / "USERS.DAT", users);

  // One supplemental record per user, written as it is made: a large board's file runs to
  // a hundred megabytes.
  WritePieces(mwork / "USERS.SUP", std::size_t(size.users), [&](std::size_t u) {
    std::string record;
    for (int c = 0; c < size.conferences; ++c) {
      USERSSUPMESSAGE entry = Blank<USERSSUPMESSAGE>();
      // Counts run from 0 to 4: the first user has 3 waiting messages in the fourth conference,
      // the fifth user has (4 + 1) % 5 = 0 in the second.
      entry.WaitingMessages = std::int16_t((int(u) + c) % 5);
      record.append(reinterpret_cast<const char*>(&entry), sizeof entry);
    }
    record.append(std::size_t(size.fileAreas) * sizeof(USERSSUPFILE), '\0');
    return record;
  });

  WriteRecords(mwork / "USERS.IDX", Index(size.users, 2654435761u));
  if (size.aliases) WriteRecords(mwork / "ALIAS.IDX", Index(size.users, 40503u));
}

}  // namespace

Board MakeBoard(const fs::path& root, const BoardSize& size) {
  const Board board{fs::absolute(root) / "BOARD", fs::absolute(root) / "NODE1"};
  // Checked before any directory is created, so a path that is too long leaves nothing behind.
  // Exactly 64 characters still pass.
  if (board.main.string().size() > kLongestMainDirectory) {
    throw std::runtime_error("main directory path too long for the toolkit: " + board.main.string());
  }
  fs::create_directories(board.main);
  fs::create_directories(board.node);

  SYSDAT1DATA system = Blank<SYSDAT1DATA>();
  system.AliasesEnabled = size.aliases ? 1 : 0;
  WriteBytes(board.main / "SYSDAT1.DAT", &system, sizeof system);
  WriteMWork(board.main / "MWORK", size);

  SYSDAT2DATA node2 = Blank<SYSDAT2DATA>();
  Text(node2.Node1sMainDirectory, board.main.string());
  WriteBytes(board.node / "SYSDAT2.DAT", &node2, sizeof node2);
  NODEDATA node = Blank<NODEDATA>();
  Text(node.InitializationString, "ATZ");
  node.NodeNumber = 1;
  node.MaximumBaudRate = 38400;
  node.SerialPort = 1;
  node.NumberOfRings = 1;
  node.NodeSecurityLevel = size.level;
  Text(node.ATZString, "ATZ");
  Text(node.ATAString, "ATA");
  Text(node.ATH0String, "ATH0");
  Text(node.ATH1String, "ATH1");
  WriteBytes(board.node / "NODE.DAT", &node, sizeof node);
  return board;
}

}  // namespace kivboard
