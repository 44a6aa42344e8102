#pragma once
// The sync engine's messages about files that another program keeps
// locked: the upload queue asks for the upload message when a withheld
// file still cannot be linked, the file releaser's replacement of a locked
// file for the download message and for hiding it again. Each takes the
// text of a local path, replaces it with the path as it is named on disk
// when that can be read (the text stays as it is otherwise) and calls the
// publisher's callback; nothing happens without a publisher.
//
// Thread safety: free functions without state; any thread that holds no
// lock (the publisher may block until the user interface has taken the
// message).

#include <string>

class ZrUiMessagePublisher;

void publishLockedFileUploadMessage(const std::wstring& path, ZrUiMessagePublisher* publisher);
void publishLockedFileDownloadMessage(const std::wstring& path, ZrUiMessagePublisher* publisher);
void publishHideLockedFileMessage(const std::wstring& path, ZrUiMessagePublisher* publisher);
