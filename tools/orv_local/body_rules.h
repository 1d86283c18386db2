// The members each API request body may carry, and how each is checked.
#pragma once

#include <array>

#include "tools/orv_local/records.h"

namespace orv::local {

// CreateCluster and UpdateCluster cast these integers to int after parsing, so the integer limits
// must stay within its range.
inline constexpr int kMaxNodes = 64;
inline constexpr int kMaxStorage = 65536;
inline constexpr int kMaxName = 255;

// After the kind come whether the field is required and its bounds: a length for text, a value for
// integers.
inline constexpr std::array kEnvironmentFields = {
    FieldRule{"name", FieldKind::kText, true, 0, kMaxName},
    FieldRule{"aws_iam_role_arn", FieldKind::kText, false, 0, 2048},
};

// The content is given no bounds of its own, so the defaults of FieldRule apply.
inline constexpr std::array kLicenseFields = {
    FieldRule{"name", FieldKind::kText, true, 0, kMaxName},
    FieldRule{"content", FieldKind::kText, true},
};

// CreateCluster reads these fields by the same strings, so a rename has to be made in both places.
inline constexpr std::array kClusterFields = {
    FieldRule{"name", FieldKind::kText, true, 0, kMaxName},
    FieldRule{"node_count", FieldKind::kInteger, true, 1, kMaxNodes},
    FieldRule{"storage_size", FieldKind::kInteger, true, 1, kMaxStorage},
    FieldRule{"aws_instance_type", FieldKind::kText, true, 0, kMaxName},
    FieldRule{"vertica_version", FieldKind::kText, true, 0, kMaxName},
    FieldRule{"use_aws_spot_instances", FieldKind::kFlag, false},
    FieldRule{"enable_backups", FieldKind::kFlag, false},
    FieldRule{"aws_vpc_id", FieldKind::kText, true, 0, kMaxName},
    FieldRule{"aws_subnet_id", FieldKind::kText, true, 0, kMaxName},
    FieldRule{"aws_region", FieldKind::kText, true, 0, kMaxName},
    FieldRule{"enable_eon_mode", FieldKind::kFlag, false},
    FieldRule{"database_name", FieldKind::kText, true, 0, kMaxName},
    FieldRule{"database_master_password", FieldKind::kText, true, 0, 1024},
    FieldRule{"license_id", FieldKind::kText, false, 0, kMaxName},
    FieldRule{"source_database_config", FieldKind::kText, false},
    FieldRule{"protected_delete", FieldKind::kFlag, false},
    FieldRule{"additional_configuration", FieldKind::kText, false},
};

// Neither field is required; UpdateCluster itself refuses a body with neither. The node limits are
// those used at creation.
inline constexpr std::array kClusterChangeFields = {
    FieldRule{"node_count", FieldKind::kInteger, false, 1, kMaxNodes},
    FieldRule{"protected_delete", FieldKind::kFlag, false},
};

// The 64 bounds only the length of the action; StartCommand checks the word.
inline constexpr std::array kCommandFields = {
    FieldRule{"command", FieldKind::kText, true},
    FieldRule{"action", FieldKind::kText, true, 0, 64},
};

}  // namespace orv::local
