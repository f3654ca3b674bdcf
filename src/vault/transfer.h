// vault_import and vault_export: the vault document in and out of files the user picks,
// sealed (the vault container under a password of the user's choice) or plain (pretty JSON,
// two-space indentation, members in byte order, no final newline). Exports are written
// atomically and owner-only: the plain form holds every credential in clear.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "lib/app_error.h"
#include "lib/app_handle.h"
#include "lib/json.h"
#include "lib/runtime.h"
#include "vault/vault_state.h"

namespace hv {

Task<AppResult<Json>> vault_import(AppHandle& handle, VaultState& state, std::string_view source_path,
                                   std::optional<std::string_view> password);
Task<AppResult<void>> vault_export(AppHandle& handle, VaultState& state, std::string_view target_path,
                                   std::string_view master_password, std::optional<std::string_view> password);

// Whether two paths name one file: their canonical forms (links followed) when both
// resolve, else the paths as given, component by component.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace hv
