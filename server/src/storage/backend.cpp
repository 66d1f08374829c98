#include "server/src/storage/backend.hpp"

namespace vantu::storage {

// Out of line so the vtable and type info live in one object file.
StorageBackend::~StorageBackend() = default;

}  // namespace vantu::storage
