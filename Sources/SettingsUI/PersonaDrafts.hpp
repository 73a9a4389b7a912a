#pragma once

#include <string>

namespace murvel {

// The rule for saving a persona draft the user edited while another writer
// (the first-run window, the other settings window) may have stored a newer
// prompt: a stale draft never overwrites that newer value.
namespace PersonaDrafts {

enum class Outcome { save, unchanged, conflict };

// `stored` is the prompt stored now, `basedOn` the one the draft was opened on.
Outcome decide(const std::string& stored, const std::string& draft, const std::string& basedOn);

// What the persona editor starts from when nothing is stored.
std::string suggested();

}  // namespace PersonaDrafts

}  // namespace murvel
