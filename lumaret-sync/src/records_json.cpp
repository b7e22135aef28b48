// JSON bindings of the install state, its file records and the commit record.
#include <tuple>
#include <utility>

#include "json/json.h"
#include "lumaret/records.h"
#include "pieces.h"
#include "sha256_text_json.h"

namespace {

// The commit as it is stored: renames and takeovers are plain two-string arrays.
struct CommitWire {
  // Renames are stored as stage then path and takeovers as path then owner; write_pair writes them
  // back in the same order.
  std::vector<std::pair<std::string, std::string>> renames;
  std::vector<lumaret::Rec> deletes;
  lumaret::State state;
  std::vector<std::pair<std::string, std::string>> takeovers;
};

}  // namespace

template <>
struct bv::json::Record<lumaret::Rec> {
  static constexpr std::string_view name = "Rec";
  static constexpr auto fields =
      std::tuple{field("path", &lumaret::Rec::path), field("size", &lumaret::Rec::size),
                 field("sha256", &lumaret::Rec::sha256), field("mtime", &lumaret::Rec::mtime)};
};

template <>
struct bv::json::Record<lumaret::State> {
  static constexpr std::string_view name = "State";
  // write_state_pieces cuts the tail of the generic writer's text and so relies on files and
  // displaced being the last two fields, in this order.
  static constexpr auto fields =
      std::tuple{field("fileId", &lumaret::State::file_id),
                 field("releaseId", &lumaret::State::release_id),
                 field("version", &lumaret::State::version),
                 field("roots", &lumaret::State::roots),
                 field("files", &lumaret::State::files),
                 optional_field("displaced", &lumaret::State::displaced)};
};

template <>
struct bv::json::Record<CommitWire> {
  static constexpr std::string_view name = "Commit";
  static constexpr auto fields = std::tuple{
      field("renames", &CommitWire::renames), field("deletes", &CommitWire::deletes),
      field("state", &CommitWire::state), optional_field("takeovers", &CommitWire::takeovers)};
};

namespace lumaret {

// `forget` lets the reader give back text it has consumed; load in records.cpp passes one that
// calls drop_before.
bv::Result<State> parse_state(std::string_view json, const TextForget& forget) {
  return bv::json::read<State>(json, {.forget = forget});
}

bv::Result<Commit> parse_commit(std::string_view json, const TextForget& forget) {
  auto wire = bv::json::read<CommitWire>(json, {.forget = forget});
  // A parse error is passed up unchanged, and nothing of the partly read wire object is kept.
  if (!wire) return std::unexpected(wire.error());
  Commit out;
  out.renames.reserve(wire->renames.size());
  for (auto& [stage, path] : wire->renames) {
    out.renames.push_back(Rename{std::move(stage), std::move(path)});
  }
  out.deletes = std::move(wire->deletes);
  out.state = std::move(wire->state);
  out.takeovers.reserve(wire->takeovers.size());
  for (auto& [path, owner] : wire->takeovers) {
    out.takeovers.push_back(OwnedPath{std::move(path), std::move(owner)});
  }
  return out;
}

namespace {

// A two-string JSON array with no spaces, the shape CommitWire reads back.
void write_pair(std::string& out, const std::string& a, const std::string& b) {
  out += '[';
  bv::json::write_string(out, a);
  out += ',';
  bv::json::write_string(out, b);
  out += ']';
}

// Each record of `recs` after `open`, comma-separated, then `close`.
bool write_recs(PieceWriter& w, std::string_view open, const std::vector<Rec>& recs,
                std::string_view close) {
  // A false return from spill aborts the whole write, leaving the sink's text unfinished; the size
  // check in records.cpp refuses pieces this way once the cap is passed.
  w.text() += open;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    if (i != 0) w.text() += ',';
    bv::json::write_to(w.text(), recs[i]);
    if (!w.spill()) return false;
  }
  w.text() += close;
  return true;
}

// write_state's text. Written field by field in the stored key order, so that the files (up to
// 100,000 records) go out in pieces.
bool write_state_pieces(PieceWriter& w, const State& state) {
  // With files and displaced empty, the generic writer's text ends in "files":[],"displaced":[]}.
  // Cutting kTail leaves it ending at "files": so the records can follow in pieces.
  State head{state.file_id, state.release_id, state.version, state.roots, {}, {}};
  std::string text = bv::json::write(head);
  constexpr std::string_view kTail = "[],\"displaced\":[]}";
  text.resize(text.size() - kTail.size());  // ends with "files":
  w.text() += text;
  // The records spill one at a time; displaced then goes out as one block through the generic
  // writer.
  if (!write_recs(w, "[", state.files, "],\"displaced\":")) return false;
  bv::json::write_to(w.text(), state.displaced);
  w.text() += '}';
  // The last spill's result tells write_commit_pieces whether to go on; finish is left to the
  // caller so a commit can keep writing after its embedded state.
  return w.spill();
}

void write_commit_pieces(PieceWriter& w, const Commit& commit) {
  w.text() += "{\"renames\":[";
  for (std::size_t i = 0; i < commit.renames.size(); ++i) {
    if (i != 0) w.text() += ',';
    write_pair(w.text(), commit.renames[i].stage, commit.renames[i].path);
    // On a refused spill the write returns without finish, so the sink never receives the rest.
    if (!w.spill()) return;
  }
  if (!write_recs(w, "],\"deletes\":[", commit.deletes, "],\"state\":")) return;
  if (!write_state_pieces(w, commit.state)) return;
  w.text() += ",\"takeovers\":[";
  for (std::size_t i = 0; i < commit.takeovers.size(); ++i) {
    if (i != 0) w.text() += ',';
    write_pair(w.text(), commit.takeovers[i].path, commit.takeovers[i].owner);
    if (!w.spill()) return;
  }
  w.text() += "]}";
  // Reached only when every spill was taken, so a cut-short commit is never finished.
  w.finish();
}

std::string collect(const std::function<void(const TextSink&)>& write) {
  std::string out;
  // This sink never refuses a piece, so the whole text is collected.
  const TextSink sink = [&](std::string_view piece) {
    out += piece;
    return true;
  };
  write(sink);
  return out;
}

}  // namespace

void write_state(const State& state, const TextSink& sink) {
  PieceWriter w(sink);
  // finish is called only after every piece of the state was taken.
  if (write_state_pieces(w, state)) w.finish();
}

void write_commit(const Commit& commit, const TextSink& sink) {
  PieceWriter w(sink);
  write_commit_pieces(w, commit);
}

// Holds the whole record in one string, unlike the sink forms that hand it out in pieces.
std::string write_state(const State& state) {
  return collect([&](const TextSink& sink) { write_state(state, sink); });
}

std::string write_commit(const Commit& commit) {
  return collect([&](const TextSink& sink) { write_commit(commit, sink); });
}

}  // namespace lumaret
