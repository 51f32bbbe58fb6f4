// Forced first into every translation unit of a thread-sanitizer build that
// uses kelvoe-sm.
//
// The system libprotobuf is built without the sanitizer, but
// google::protobuf::internal::MapFieldBase grows two members when
// __SANITIZE_THREAD__ is defined. Code compiled here would then disagree
// with the library about where the map's arena, repeated field and state
// live, and any reflection over a map field (JSON, copies through
// reflection, arena clean-up) reads garbage. Including the header once with
// the macro hidden fixes the library's layout for the whole translation unit.
#pragma once

#if defined(__SANITIZE_THREAD__)
// libstdc++ must still see the sanitizer when it sets up its own config.
#include <cstddef>

#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include <google/protobuf/map_field.h>
#pragma pop_macro("__SANITIZE_THREAD__")
#endif
