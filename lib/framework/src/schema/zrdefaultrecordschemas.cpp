/*
 * Supplies the built-in record schemas of three databases as XML text. Each schema is a wide
 * literal made of adjacent pieces that the compiler joins, and each accessor copies its literal
 * into a heap string on the first call and returns that same string from then on. Nothing here
 * parses the XML, so a slip in a tag or a name compiles cleanly and shows only when the text is
 * loaded. In all three texts an index names only fields that its own record_schema declares with
 * shred="true", so a field and the indexes over it have to be changed together.
 */
#include "schema/zrdefaultrecordschemas.h"

// Tabs, line breaks and comments carry no meaning to the loader. Attributes
// left out take the loader's defaults: "shred", "useBucketIndex", "any_map",
// "special" and "unique" false, "user" true.

namespace {

// Declares no record types. The empty record_schemas element stays, so the text is still a
// complete document with the same outer structure as the other two.
const wchar_t kFileCacheDatabase[] =
    L"<zr_conf>\n"
    L"\t<record_schemas>\n"
    L"\t</record_schemas>\n"
    L"</zr_conf>\n";

// One record type, ZrFsInfo, named both as base_type and as the record_schema that describes it.
// Each of its three fields has an index of its own, and each index spells out user="false" because
// leaving the attribute out would mean true. Only idx_dsid is unique: a second record with the
// same dsid breaks its rule, while fs_id and reco_chid may repeat. Only reco_chid declares a
// default, "0". The pieces of the literal have no commas between them, and quotes inside the XML
// must be escaped.
const wchar_t kSyncEngineDatabase[] =
    L"<zr_conf>\n"
    L"\t<record_schemas>\n"
    L"\t\t<base_type name=\"ZrFsInfo\"/>\n"
    L"\t\t<record_schema type=\"ZrFsInfo\">\n"
    L"\t\t\t<field name=\"fs_id\" type=\"int\" shred=\"true\"/>\n"
    L"\t\t\t<field name=\"dsid\" type=\"path\" shred=\"true\"/>\n"
    L"\t\t\t<field name=\"reco_chid\" type=\"uint\" shred=\"true\" default=\"0\"/>\n"
    L"\t\t\t<index name=\"idx_fs_id\" user=\"false\">\n"
    L"\t\t\t\t<field name=\"fs_id\"/>\n"
    L"\t\t\t</index>\n"
    L"\t\t\t<!-- at most one record per datastore id -->\n"
    L"\t\t\t<index name=\"idx_dsid\" user=\"false\" unique=\"true\">\n"
    L"\t\t\t\t<field name=\"dsid\"/>\n"
    L"\t\t\t</index>\n"
    L"\t\t\t<index name=\"idx_reco_chid\" user=\"false\">\n"
    L"\t\t\t\t<field name=\"reco_chid\"/>\n"
    L"\t\t\t</index>\n"
    L"\t\t</record_schema>\n"
    L"\t</record_schemas>\n"
    L"</zr_conf>\n";

// ZrDatastoreObject is the only base_type, and the only one with a bucket index. Other types are
// reached through map fields, whose realtype must match the type of a record_schema below: vm
// leads to ZrRefVectorMembership, global_map and local_map both lead to ZrFileInfo, and
// permset_map leads to ZrPermissionsSet. Indexes whose names start with idx_b_ are user-scoped,
// many of them just by leaving user out. So idx_ps_lc_src and idx_b_ps_lc_src list the same three
// fields and differ only in scope. ZrPermissionsSet lists no fields and sets shred on the
// record_schema itself.
const wchar_t kLocalVolumeDatabase[] =
    L"<zr_conf>\n"
    L"\t<record_schemas>\n"
    L"\t\t<base_type name=\"ZrDatastoreObject\" useBucketIndex=\"true\"/>\n"

    L"\t\t<record_schema type=\"ZrDatastoreObject\">\n"
    L"\t\t\t<field name=\"typename\" type=\"string\" shred=\"true\"/>\n"
    L"\t\t\t<field name=\"ch\" type=\"int\" shred=\"true\"/>\n"
    L"\t\t\t<field name=\"clch\" type=\"int\" shred=\"true\" default=\"0\"/>\n"
    L"\t\t\t<field name=\"d\" type=\"bool\" shred=\"true\"/>\n"
    L"\t\t\t<!-- the sync engine's look-up of a folder's child by name -->\n"
    L"\t\t\t<field name=\"dn\" type=\"string\" shred=\"true\"/>\n"
    L"\t\t\t<!-- ZrDiffSyncManager query -->\n"
    L"\t\t\t<field name=\"fs\" type=\"bool\" shred=\"true\" default=\"false\"/>\n"
    L"\t\t\t<field name=\"vm\" type=\"map\" shred=\"true\" realtype=\"ZrRefVectorMembership\"/>\n"
    L"\t\t\t<!-- volume sync -->\n"
    L"\t\t\t<field name=\"f\" type=\"uint\" shred=\"true\" default=\"15\"/>\n"
    L"\t\t\t<!-- global change-id index -->\n"
    L"\t\t\t<index name=\"idx_clch\" user=\"false\">\n"
    L"\t\t\t\t<field name=\"clch\"/>\n"
    L"\t\t\t</index>\n"
    L"\t\t\t<!-- user-scoped change-id index, for sync -->\n"
    L"\t\t\t<index name=\"idx_user_ch\" user=\"true\">\n"
    L"\t\t\t\t<field name=\"ch\"/>\n"
    L"\t\t\t</index>\n"
    L"\t\t\t<!-- name index over all buckets: the conditions a query puts on\n"
    L"\t\t\t     this table name no bucket -->\n"
    L"\t\t\t<index name=\"idx_dn\" user=\"false\">\n"
    L"\t\t\t\t<field name=\"dn\"/>\n"
    L"\t\t\t</index>\n"
    L"\t\t\t<!-- user-scoped type index -->\n"
    L"\t\t\t<index name=\"idx_b_d_tn\" user=\"true\">\n"
    L"\t\t\t\t<field name=\"d\"/>\n"
    L"\t\t\t\t<field name=\"typename\"/>\n"
    L"\t\t\t</index>\n"
    L"\t\t\t<!-- user-scoped sync query index -->\n"
    L"\t\t\t<index name=\"idx_b_fs_f\" user=\"true\">\n"
    L"\t\t\t\t<field name=\"fs\"/>\n"
    L"\t\t\t\t<field name=\"f\"/>\n"
    L"\t\t\t</index>\n"
    L"\t\t</record_schema>\n"

    L"\t\t<record_schema type=\"ZrRefVectorMembership\">\n"
    L"\t\t\t<field name=\"vn\" type=\"string\" shred=\"true\"/>\n"
    L"\t\t\t<field name=\"vp\" type=\"path\" shred=\"true\"/>\n"
    L"\t\t\t<field name=\"orphan\" type=\"bool\" shred=\"true\" default=\"false\"/>\n"
    L"\t\t\t<field name=\"rm\" type=\"bool\" shred=\"true\" default=\"false\"/>\n"
    L"\t\t\t<index name=\"idx_b_rm_orph\" any_map=\"false\">\n"
    L"\t\t\t\t<field name=\"rm\"/>\n"
    L"\t\t\t\t<field name=\"orphan\"/>\n"
    L"\t\t\t</index>\n"
    L"\t\t\t<!-- sync engine query \"fs-roots\" -->\n"
    L"\t\t\t<index name=\"idx_b_vp_vn_rm\" any_map=\"true\">\n"
    L"\t\t\t\t<field name=\"vp\"/>\n"
    L"\t\t\t\t<field name=\"vn\"/>\n"
    L"\t\t\t\t<field name=\"rm\"/>\n"
    L"\t\t\t</index>\n"
    L"\t\t\t<!-- desktop deleted-items query QZrGraveyardQuery -->\n"
    L"\t\t\t<index name=\"idx_b_vn_rm\" any_map=\"true\">\n"
    L"\t\t\t\t<field name=\"vn\"/>\n"
    L"\t\t\t</index>\n"
    L"\t\t</record_schema>\n"

    L"\t\t<record_schema type=\"ZrFileInfo\">\n"
    L"\t\t\t<field name=\"present_on_server\" type=\"bool\" shred=\"true\"/>\n"
    L"\t\t\t<field name=\"have_local_copy\" type=\"bool\" shred=\"true\" default=\"false\"/>\n"
    L"\t\t\t<field name=\"download_requested\" type=\"bool\" shred=\"true\" default=\"false\"/>\n"
    L"\t\t\t<!-- ZrFileCacheManager::triggerResumableDownloads -->\n"
    L"\t\t\t<field name=\"res_dl_requested\" type=\"bool\" shred=\"true\" default=\"false\"/>\n"
    L"\t\t\t<!-- ZrSyncStatusManager::start -->\n"
    L"\t\t\t<field name=\"locked_by_user\" type=\"bool\" shred=\"true\" default=\"false\"/>\n"
    L"\t\t\t<field name=\"source_dsid\" type=\"path\" shred=\"true\"/>\n"
    L"\t\t\t<!-- ZrFileGroup::createDownloadVersionTestOp -->\n"
    L"\t\t\t<index name=\"idx_ps_lc_dl\" user=\"false\" any_map=\"true\">\n"
    L"\t\t\t\t<field name=\"present_on_server\"/>\n"
    L"\t\t\t\t<field name=\"have_local_copy\"/>\n"
    L"\t\t\t\t<field name=\"download_requested\"/>\n"
    L"\t\t\t</index>\n"
    L"\t\t\t<!-- ZrFileGroup::createCacheTestOp -->\n"
    L"\t\t\t<index name=\"idx_lc\" user=\"false\" any_map=\"true\">\n"
    L"\t\t\t\t<field name=\"have_local_copy\"/>\n"
    L"\t\t\t</index>\n"
    L"\t\t\t<!-- ZrFileGroup::createCacheTestOp -->\n"
    L"\t\t\t<index name=\"idx_dl\" user=\"false\" any_map=\"true\">\n"
    L"\t\t\t\t<field name=\"download_requested\"/>\n"
    L"\t\t\t</index>\n"
    L"\t\t\t<!-- ZrFileGroup::createUploadVersionTestOp -->\n"
    L"\t\t\t<index name=\"idx_ps_lc_src\" user=\"false\" any_map=\"true\">\n"
    L"\t\t\t\t<field name=\"present_on_server\"/>\n"
    L"\t\t\t\t<field name=\"have_local_copy\"/>\n"
    L"\t\t\t\t<field name=\"source_dsid\"/>\n"
    L"\t\t\t</index>\n"
    L"\t\t\t<index name=\"idx_b_ps_lc_src\" any_map=\"true\">\n"
    L"\t\t\t\t<field name=\"present_on_server\"/>\n"
    L"\t\t\t\t<field name=\"have_local_copy\"/>\n"
    L"\t\t\t\t<field name=\"source_dsid\"/>\n"
    L"\t\t\t</index>\n"
    L"\t\t\t<index name=\"idx_res_dl_requested\" user=\"false\" any_map=\"true\">\n"
    L"\t\t\t\t<field name=\"res_dl_requested\"/>\n"
    L"\t\t\t</index>\n"
    L"\t\t\t<index name=\"idx_locked_by_user\" user=\"false\" any_map=\"true\">\n"
    L"\t\t\t\t<field name=\"locked_by_user\"/>\n"
    L"\t\t\t</index>\n"
    L"\t\t</record_schema>\n"

    L"\t\t<record_schema type=\"ZrFileGroup.ZrDatastoreObject\">\n"
    L"\t\t\t<field name=\"global_map\" type=\"map\" shred=\"true\" realtype=\"ZrFileInfo\"/>\n"
    L"\t\t\t<field name=\"local_map\" type=\"map\" shred=\"true\" realtype=\"ZrFileInfo\"/>\n"
    L"\t\t\t<field name=\"over_quota\" type=\"bool\" shred=\"true\" default=\"false\"/>\n"
    L"\t\t\t<field name=\"shrf_over_quota\" type=\"bool\" shred=\"true\" default=\"false\"/>\n"
    L"\t\t\t<field name=\"mon_tmp\" type=\"bool\" shred=\"true\" default=\"false\"/>\n"
    L"\t\t\t<!-- ZrClientFileQuotaManager::retry -->\n"
    L"\t\t\t<index name=\"idx_b_over_quota\">\n"
    L"\t\t\t\t<field name=\"over_quota\"/>\n"
    L"\t\t\t</index>\n"
    L"\t\t\t<!-- sync engine query \"fs-tempmon\" -->\n"
    L"\t\t\t<index name=\"idx_b_mon_tmp\">\n"
    L"\t\t\t\t<field name=\"mon_tmp\"/>\n"
    L"\t\t\t</index>\n"
    L"\t\t\t<!-- client file quota of shared folders -->\n"
    L"\t\t\t<index name=\"idx_shrf_over_quota\" user=\"false\">\n"
    L"\t\t\t\t<field name=\"shrf_over_quota\"/>\n"
    L"\t\t\t</index>\n"
    L"\t\t</record_schema>\n"

    L"\t\t<record_schema type=\"ZrCollection.ZrDatastoreObject\">\n"
    L"\t\t\t<field name=\"permset_map\" type=\"map\" shred=\"true\" realtype=\"ZrPermissionsSet\"/>\n"
    L"\t\t</record_schema>\n"

    L"\t\t<record_schema type=\"ZrPermissionsSet\" shred=\"true\">\n"
    L"\t\t</record_schema>\n"
    L"\t</record_schemas>\n"
    L"</zr_conf>\n";

// Never destroyed: a database may still be opened from an exit handler.
const std::wstring& keep(const wchar_t* text) { return *new std::wstring(text); }

}  // namespace

// The static is initialised once, even if several threads make the first call together, so every
// caller gets the same string and may keep the reference. Calling keep() outside a static would
// leave another string behind on each call.
const std::wstring& ZrDefaultRecordSchemas::fileCacheDatabase() {
  static const std::wstring& text = keep(kFileCacheDatabase);
  return text;
}

// The string is built on the first call and not at program start, so it can also be asked for
// while other globals are still being set up. The literal it copies is constant data and needs no
// set-up of its own.
const std::wstring& ZrDefaultRecordSchemas::syncEngineDatabase() {
  static const std::wstring& text = keep(kSyncEngineDatabase);
  return text;
}

// The static is a reference and not a string, so no destructor is registered for it. The copy runs
// to the literal's closing zero, which means a zero character placed inside the XML would cut the
// schema off there.
const std::wstring& ZrDefaultRecordSchemas::localVolumeDatabase() {
  static const std::wstring& text = keep(kLocalVolumeDatabase);
  return text;
}
