// The node side of blob storage and transfer, through their public entry points: the blob store
// over the event-log store (`MeshBlobAdapter`: put, read, holds, list with a hex prefix) on an
// in-memory file tree where the input may first plant arbitrary chunk files in a blob's channel
// directory, and the requester side of the blob-transfer service (`BlobTransferService`: expected
// transfers, chunks from any peer on any stream, failures) with no node behind it.
//
// Input: up to 48 steps, each an op byte (bits 0-2 the step, the rest its options):
//   0 put          piece: the blob
//   1 plant        u8 hash choice, then four pieces (manifest, "idx", "ts", "dat") written as
//                  generation 1 of that blob's channel directory, unless the store opened it already
//   2 read         u8 hash choice
//   3 list         u8 limit, piece: the prefix text (bit 3 of op: no prefix)
//   4 holds        u8 hash choice
//   5 expect       u8 peer (low 2 bits), u8 stream, u8 hash choice
//   6 chunk        u8 peer, u8 stream, u8 sequence; with op bit 3, a whole valid answer for a put
//                  blob (u8 its index: header, then its chunks); else u8 count (0-3) and pieces
//   7 finish       u8 peer, u8 stream, piece: the failure text
// A hash choice with bit 7 set names a put blob (by the low bits); else the hash of that one byte.
//
// Checked: a put returns its bytes' hash and reads back the same bytes; whatever a read returns
// hashes to the name asked for; holds is true for every put blob; list rows all match the prefix
// (none for a prefix that is not at most 64 hex digits), newest first, at most the limit; every
// transfer outcome that is a blob hashes to the requested hash, and comes exactly once; the
// pending count is the number of transfers expected and not yet ended.

#include "fuzz/support/fuzz_input.hpp"
#include "fuzz/support/memory_storage_env.hpp"
#include "src/adapter/qel/dataforts/blob/blob_transfer_service.hpp"
#include "src/adapter/qel/dataforts/blob/mesh_blob_adapter.hpp"
#include "src/adapter/qel/dataforts/blob/transfer_header.hpp"
#include "src/adapter/qel/redex/disk.hpp"
#include "wire/src/crypto/blake3.hpp"
#include "wire/src/hex.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using namespace qel::dataforts;
using Bytes = std::vector<uint8_t>;

const std::string kBase = "/blobs";

struct TransferWait {
  BlobHash hash;
  runtime::oneshot::Receiver<BlobTransferService::Outcome> outcome;
  bool ended = false;
};

struct BlobNode {
  fuzzing::MemoryStorageEnv& env;
  ManualClock clock;
  std::shared_ptr<redex::Redex> redex;
  std::shared_ptr<MeshBlobAdapter> adapter;
  std::shared_ptr<BlobTransferService> service;
  std::vector<std::pair<BlobHash, Bytes>> blobs;
  std::set<BlobHash> touched;  // hashes the store may have opened
  std::map<std::pair<uint64_t, uint64_t>, TransferWait> transfers;

  explicit BlobNode(fuzzing::MemoryStorageEnv& e) : env(e) {
    env.clear();
    redex = std::make_shared<redex::Redex>(1, nullptr, env, clock);
    redex->with_persistent_dir(kBase);
    adapter = std::make_shared<MeshBlobAdapter>(MeshBlobSettings{.name = "fuzz", .persistent = true, .cache_capacity = 4},
                                                redex, clock);
    service = std::make_shared<BlobTransferService>(std::weak_ptr<mesh::MeshNode>(), adapter);
  }

  BlobHash hash_of(uint8_t pick) const {
    if ((pick & 0x80) && !blobs.empty()) return blobs[(pick & 0x7F) % blobs.size()].first;
    return wire::blake3(std::span<const uint8_t>(&pick, 1));
  }

  void write_file(const std::string& path, std::span<const uint8_t> bytes) {
    auto fd = redex::open_file(env, path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd || !redex::write_all(env, fd->get(), bytes)) __builtin_trap();
  }

  void plant(const BlobHash& hash, fuzzing::FuzzInput& in) {
    const auto manifest = in.piece();
    const auto idx = in.piece();
    const auto ts = in.piece();
    const auto dat = in.piece();
    if (touched.contains(hash)) return;
    std::string dir = kBase;
    (void)env.make_directory(dir, redex::kDirectoryMode);
    for (const std::string& part : std::vector<std::string>{"dataforts", "blob", wire::hex_encode(hash), "v0000000001"}) {
      dir += "/" + part;
      (void)env.make_directory(dir, redex::kDirectoryMode);
    }
    const std::string channel = dir.substr(0, dir.size() - 12);
    write_file(channel + "/manifest", manifest);
    write_file(dir + "/idx", idx);
    write_file(dir + "/ts", ts);
    write_file(dir + "/dat", dat);
  }

  void read(const BlobHash& hash) {
    touched.insert(hash);
    const auto got = adapter->read_local_blob(hash);
    if (got && wire::blake3(got->span()) != hash) __builtin_trap();
    for (const auto& [h, bytes] : blobs) {
      if (h == hash && (!got || !std::equal(bytes.begin(), bytes.end(), got->span().begin(), got->span().end()))) {
        __builtin_trap();
      }
    }
  }

  void put(std::span<const uint8_t> bytes) {
    const BlobHash expected = wire::blake3(bytes);
    // A planted directory under this hash may hold anything: only a clean store must take it.
    const bool clean = !touched.contains(expected) && !redex->holds(blob_channel_name(expected));
    touched.insert(expected);
    const auto put = adapter->put_blob(bytes);
    if (!put) {
      if (clean) __builtin_trap();
      return;
    }
    if (*put != expected) __builtin_trap();
    const auto back = adapter->read_local_blob(expected);
    if (clean && (!back || !std::equal(bytes.begin(), bytes.end(), back->span().begin(), back->span().end()))) {
      __builtin_trap();
    }
    if (back && wire::blake3(back->span()) == expected) blobs.emplace_back(expected, Bytes(bytes.begin(), bytes.end()));
  }

  void list(std::optional<std::string> prefix, uint64_t limit) const {
    const auto rows = adapter->list(BlobListFilter{prefix, limit});
    if (!rows) __builtin_trap();
    if (limit != 0 && rows->size() > limit) __builtin_trap();
    std::string lower;
    bool hex = true;
    if (prefix) {
      hex = prefix->size() <= 64;
      for (char c : *prefix) {
        const char l = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
        if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f'))) hex = false;
        lower.push_back(l);
      }
    }
    if (!hex && !rows->empty()) __builtin_trap();
    for (size_t i = 0; i < rows->size(); ++i) {
      const BlobRow& row = (*rows)[i];
      if (!row.hash.starts_with(lower)) __builtin_trap();
      if (i > 0 && (*rows)[i - 1].last_seen_ms < row.last_seen_ms) __builtin_trap();
    }
  }

  // Takes every outcome that arrived; checks the pending count.
  void settle() {
    size_t open = 0;
    for (auto& [key, t] : transfers) {
      if (t.ended) continue;
      auto got = t.outcome.try_recv();
      if (!got) {
        if (got.error().kind == runtime::oneshot::RecvError::Kind::Closed) __builtin_trap();
        ++open;
        if (!service->has_transfer(key.first, key.second)) __builtin_trap();
        continue;
      }
      t.ended = true;
      if (*got && wire::blake3((*got)->span()) != t.hash) __builtin_trap();
    }
    if (service->pending() != open) __builtin_trap();
  }
};

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static fuzzing::MemoryStorageEnv* env = new fuzzing::MemoryStorageEnv();
  fuzzing::FuzzInput in(data, size);
  BlobNode n(*env);
  for (int step = 0; step < 48 && !in.empty(); ++step) {
    const uint8_t op = in.u8();
    switch (op & 7) {
      case 0: n.put(in.piece()); break;
      case 1: {
        const BlobHash hash = n.hash_of(in.u8());
        n.plant(hash, in);
        n.read(hash);
        break;
      }
      case 2: n.read(n.hash_of(in.u8())); break;
      case 3: {
        const uint8_t limit = in.u8();
        const auto piece = in.piece();
        n.list((op & 8) ? std::nullopt : std::optional<std::string>(std::string(piece.begin(), piece.end())), limit);
        break;
      }
      case 4: {
        const BlobHash hash = n.hash_of(in.u8());
        const bool held = n.adapter->holds_blob(hash);
        for (const auto& [h, bytes] : n.blobs) {
          if (h == hash && !held) __builtin_trap();
        }
        break;
      }
      case 5: {
        const uint64_t peer = in.u8() & 3;
        const uint64_t stream = in.u8();
        const BlobHash hash = n.hash_of(in.u8());
        auto rx = n.service->expect(peer, stream, hash);
        const auto key = std::make_pair(peer, stream);
        const auto it = n.transfers.find(key);
        const bool waiting = it != n.transfers.end() && !it->second.ended;
        if (rx.has_value() == waiting) __builtin_trap();
        if (rx) {
          if (it != n.transfers.end()) n.transfers.erase(it);
          n.transfers.emplace(key, TransferWait{hash, std::move(*rx)});
        }
        break;
      }
      case 6: {
        const uint64_t peer = in.u8() & 3;
        const uint64_t stream = in.u8();
        const uint64_t sequence = in.u8();
        std::vector<wire::SharedBytes> events;
        if ((op & 8) && !n.blobs.empty()) {
          const auto& bytes = n.blobs[in.u8() % n.blobs.size()].second;
          events.push_back(wire::SharedBytes::copy_of(TransferHeader::found(bytes.size()).encode()));
          for (auto& chunk : transfer_chunks(wire::SharedBytes::copy_of(bytes))) events.push_back(std::move(chunk));
        } else {
          const uint8_t count = in.u8() & 3;
          for (uint8_t i = 0; i < count; ++i) events.push_back(wire::SharedBytes::copy_of(in.piece()));
        }
        n.service->on_transfer_chunk(peer, stream, sequence, events);
        break;
      }
      case 7: {
        const uint64_t peer = in.u8() & 3;
        const uint64_t stream = in.u8();
        const auto piece = in.piece();
        n.service->finish_transfer(peer, stream, std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
        break;
      }
    }
    n.settle();
  }
  return 0;
}
