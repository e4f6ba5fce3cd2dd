// Remote objects over HTTP(S): a read-only buffered handle that learns the
// object's size with one HEAD request and reads it in ranged GETs of at
// least 1 MiB through the process-wide HTTP client.
#pragma once

#include <ctime>
#include <string>

#include "base/net/HttpClient.h"
#include "readdata/io/IOHandle.h"

class HTTPFile : public BufferIOHandle {
public:
    static constexpr size_t kBufferSize = 1048576;

    // Mode 'w' fails with EROFS; an unusable URL with ENOENT; a HEAD answered
    // 404 / 403 / otherwise (three times) with ENOENT / EACCES / EIO.
    HTTPFile(const char* url, const char* mode);
    // The same through a given client (private deployments, tests).
    HTTPFile(const char* url, const char* mode, HTTPClient& client);
    ~HTTPFile() override;

    std::unique_ptr<IOHandle> dup() override;
    int close() override;
    int setbuf(size_t size) override;
    off_t seek(off_t off, int whence) override;
    int flush() override;
    int fill() override;
    off_t fileSize() override;
    time_t mtime() override;

    const HTTPRequest& request() const { return req; }

protected:
    // For signed object stores: the subclass fills `req` with its own
    // addressing and then calls query().
    HTTPFile(HTTPClient& client, HTTPAuth& auth);
    // The HEAD exchange: 0, or -1 with err set.
    int query();
    // Copies the state of a source handle into a fresh duplicate.
    void copyFrom(const HTTPFile& source);
    // Refuses a URL that carries a login (url as masked for messages): says
    // why once per process, then fails with EACCES. `instead` ends the message.
    void refuseLogin(const std::string& url, const char* instead);

    HTTPClient* client;
    HTTPAuth* auth;
    HTTPRequest req;
    off_t fsize;
    time_t mtime_;

private:
    void init(const char* url, const char* mode);
};
