// Copyright the libvarnelo authors.
//
// The deletion of a stripe's storage file on every device of its replica
// set, through the volume's limiter of concurrent deletes. It belongs to
// the storage file but lives in this layer with the limiter.
//
// Thread-safety: as the storage file's request preparation; may run on any
// thread.

#ifndef VARNELO_IO_DELETE_STORAGE_FILE_H_
#define VARNELO_IO_DELETE_STORAGE_FILE_H_

namespace varnelo {

class BaseFile;
class DeleteFileLimiter;
class OsdClientFactory;

// For each device of the stripe's current replica set, in order: a new stub
// targeting that device alone, a request prepared by `file` as for any of
// its requests (capability, replica set, format, storage file id) with the
// device's id, handed to `limiter`. May block on a full backlog. Throws
// VarneloException when the credentials holder refuses credentials (volume
// deleted, file unknown): there is nothing a delete could be sent with.
void DeleteStorageFile(BaseFile* file, OsdClientFactory* osd_client_factory,
                       DeleteFileLimiter* limiter);

}  // namespace varnelo

#endif  // VARNELO_IO_DELETE_STORAGE_FILE_H_
