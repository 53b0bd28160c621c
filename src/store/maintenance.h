// The maintenance lock of a folder's object store.
//
// Objects become referenced only when a snapshot commits; until then they
// lie in the store unnamed by the database. Garbage collection deletes
// unnamed objects, so it must never run between a snapshot's first object
// write and its commit. The protocol:
//   - In this process, a snapshot holds the folder's lock shared from its
//     first object write through its commit; garbage collection holds it
//     exclusively. Snapshots of one folder still run side by side.
//   - Across processes, the database's write lock does the same job: the
//     snapshot's record transaction starts IMMEDIATE and, inside it, checks
//     that every object its new rows name still exists, storing again any
//     that vanished; garbage collection decides and deletes only inside its
//     own IMMEDIATE transaction. Whichever comes second sees the other's
//     finished work.
// Folders are told apart by the identity (device, inode) of their root, so
// two spellings of one folder share one lock.
#pragma once

#include <filesystem>
#include <memory>
#include <shared_mutex>

namespace zorvane {

// The folder's lock; it lives as long as somebody holds the pointer.
std::shared_ptr<std::shared_mutex> maintenance_lock(const std::filesystem::path& root);

}  // namespace zorvane
