/*
 * Creates the file group object that suits a file, chosen by the media type the inspector reports
 * for its path. The entries are searched from the front and the first matching pattern wins, so
 * the order of the addMaker() calls decides between patterns that overlap.
 */
#include "maker/zrfilegroupmakerregistry.h"

#include <utility>

#include "filegroup/zrfilegroup.h"
#include "maker/zrtrivialfilegroupmaker.h"
#include "music/zrmusic.h"
#include "photo/zrphoto.h"
#include "storage/zrmediatype.h"
#include "storageprovider/zrextensionfileinspector.h"
#include "util/zrpath.h"

namespace {

// Videos stay plain file groups; their media type gives them video
// information of their own (ZrFileGroup::setMediaType).
constexpr const char* kMakerVideoSubtypes[] = {"avi",      "mpeg",  "mp4",        "quicktime",
                                               "x-ms-wmv", "x-flv", "x-matroska", "3gpp"};

}  // namespace

ZrFileGroupMakerRegistry::ZrFileGroupMakerRegistry() : m_inspector(std::make_unique<ZrExtensionFileInspector>()) {
  // Each maker goes in front of the ones before it: the catch-all, added
  // first, is tried last.
  addMaker(ZrMediaTypePattern(), std::make_unique<ZrTrivialFileGroupMaker<ZrFileGroup>>());
  addMaker(ZrMediaTypePattern("image", "jpeg"), std::make_unique<ZrTrivialFileGroupMaker<ZrPhoto>>());
  addMaker(ZrMediaTypePattern("audio", "mpeg"), std::make_unique<ZrTrivialFileGroupMaker<ZrMusic>>());
  addMaker(ZrMediaTypePattern("audio", "mp4"), std::make_unique<ZrTrivialFileGroupMaker<ZrMusic>>());
  for (const char* subtype : kMakerVideoSubtypes) {
    addMaker(ZrMediaTypePattern("video", subtype), std::make_unique<ZrTrivialFileGroupMaker<ZrFileGroup>>());
  }
}

ZrFileGroupMakerRegistry::~ZrFileGroupMakerRegistry() = default;

// Takes ownership of the maker. One added later for "image/jpeg" is tried before the ZrPhoto maker
// from the constructor.
void ZrFileGroupMakerRegistry::addMaker(ZrMediaTypePattern pattern, std::unique_ptr<ZrFileGroupMaker> maker) {
  m_entries.push_front(Entry{std::move(pattern), std::move(maker)});
}

std::unique_ptr<ZrFileGroup> ZrFileGroupMakerRegistry::makeFileGroup(const ZrPath& path) const {
  const ZrMediaType mediaType = m_inspector->mediaType(path);
  for (const Entry& entry : m_entries) {
    // A type without a pattern of its own, such as "image/png", runs on to the catch-all and
    // becomes a plain ZrFileGroup.
    if (!entry.pattern.matches(mediaType)) continue;
    std::unique_ptr<ZrFileGroup> group = entry.maker->create();
    // create() is not told the type, so the new group has to receive it here.
    group->setMediaType(mediaType);
    return group;
  }
  return nullptr;
}
