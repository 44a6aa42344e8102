#include "zrdatastoreobjecttypes.h"

#include "acl/zracl.h"
#include "acl/zrpermissionsset.h"
#include "authhandler/zrloginrecord.h"
#include "bdb/zrencodedrecord.h"
#include "bdb/zrzlibencodedrecord.h"
#include "change/zrchange.h"
#include "change/zrchangehistory.h"
#include "change/zrmovechange.h"
#include "change/zrrenamechange.h"
#include "collection/zrcollection.h"
#include "contact/zrcontact.h"
#include "contact/zrcontactgroup.h"
#include "contact/zremail.h"
#include "contact/zrphone.h"
#include "contact/zrunresolvedcontact.h"
#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrdatastoreredirectinfo.h"
#include "dsobject/zrrefvectormembership.h"
#include "filecache/zrfilecacherecord.h"
#include "filecachemanager/zrcachelimit.h"
#include "filechannel/zrfilechannel.h"
#include "filegroup/zrdiffsyncrequest.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrfileremovalrequest.h"
#include "filehash/zrcopydestready.h"
#include "filehash/zrcopysourceready.h"
#include "filehash/zrfilehash.h"
#include "filehash/zrmerkletreefilehash.h"
#include "filehash/zrsha1filehash.h"
#include "filemessage/zrfilechanstatus.h"
#include "filemessage/zrfilemsg.h"
#include "login/zrauthtoken.h"
#include "migration/zrclientcacheschemainfo.h"
#include "migration/zrclientvolumeschemainfo.h"
#include "monitor/zraggregationevent.h"
#include "monitor/zraggregationeventfield.h"
#include "monitor/zrdatastoreeventlog.h"
#include "object/zrframeworkobjecttypes.h"
#include "object/zrobjectfactory.h"
#include "protocol/zrprotocolobjecttypes.h"
#include "query/zrboolop.h"
#include "query/zrcompop.h"
#include "query/zrfieldandparentfieldnotequalop.h"
#include "query/zrfieldsnotequalop.h"
#include "query/zrmapop.h"
#include "query/zrmemberop.h"
#include "query/zrmembershipspec.h"
#include "query/zrquery.h"
#include "query/zrrecordchanges.h"
#include "query/zrsubobjectop.h"
#include "relay/zrbucketchidmsg.h"
#include "relay/zrcountermsg.h"
#include "relay/zrdatastoremsg.h"
#include "relay/zrincrcounterifequalmsg.h"
#include "relay/zrpathmsg.h"
#include "relay/zrquerymsg.h"
#include "relay/zrremotequeryresult.h"
#include "relay/zrschemamsg.h"
#include "relay/zrsearchquerymsg.h"
#include "relay/zrvolvalidatemessage.h"
#include "relayserver/zrvolumerelayserver.h"
#include "response/zrdatastorecounter.h"
#include "search/zrsearchfield.h"
#include "search/zrsearchindexinfo.h"
#include "search/zrsearchresult.h"
#include "searchclause/zrsearchboolfilter.h"
#include "searchclause/zrsearchboolquery.h"
#include "searchclause/zrsearchconstantscorequery.h"
#include "searchclause/zrsearchdisjunctionmaxquery.h"
#include "searchclause/zrsearchdsidquery.h"
#include "searchclause/zrsearchfieldexistencequery.h"
#include "searchclause/zrsearchfieldtextquery.h"
#include "searchclause/zrsearchfileextensionquery.h"
#include "searchclause/zrsearchfilenamequery.h"
#include "searchclause/zrsearchfilteredquery.h"
#include "searchclause/zrsearchmatchallquery.h"
#include "searchclause/zrsearchnumericfieldquery.h"
#include "searchclause/zrsearchnumericquery.h"
#include "searchclause/zrsearchnumericrangequery.h"
#include "searchclause/zrsearchphrasequery.h"
#include "searchclause/zrsearchqueryfilterizer.h"
#include "searchclause/zrsearchquerylistfilter.h"
#include "searchclause/zrsearchquerynotfilter.h"
#include "searchclause/zrsearchquerystringquery.h"
#include "searchclause/zrsearchrange.h"
#include "searchclause/zrsearchsubstringquery.h"
#include "searchclause/zrsearchtextfieldquery.h"
#include "searchclause/zrsearchtextquery.h"
#include "searchclause/zrsearchuserlocalequery.h"
#include "searchclause/zrsearchuserqueries.h"
#include "searchdata/zrsearchquerydata.h"
#include "searchdata/zrsearchquerysortspec.h"
#include "searchdata/zrsearchuserresult.h"
#include "servicechannels/zrbootstrapmsg.h"
#include "servicechannels/zrincrcounterchannel.h"
#include "servicechannels/zrincrcounterifequalchannel.h"
#include "servicechannels/zrincrcounterifequalrequest.h"
#include "servicechannels/zrincrcounterifequalresponse.h"
#include "servicechannels/zrincrcounterrequest.h"
#include "servicechannels/zrincrcounterresponse.h"
#include "servicechannels/zrnameresolverchannel.h"
#include "servicechannels/zrnameresolvermsg.h"
#include "servicechannels/zrvolumebootstrapchannel.h"
#include "session/zrdatastorelogininfo.h"
#include "share/zrpermsetupdaterequest.h"
#include "share/zrreceivedshareinfo.h"
#include "share/zrsharelistaddrequest.h"
#include "share/zrsharelistelem.h"
#include "share/zrsharelistrmvrequest.h"
#include "share/zrsharerequestbase.h"
#include "share/zrshareupdatenotificationrequest.h"
#include "share/zrunresolvedshare.h"
#include "smallrecord/zrbranding.h"
#include "smallrecord/zrlogrequest.h"
#include "smallrecord/zrorphanupdaterecord.h"
#include "smallrecord/zrweblinkinfo.h"
#include "storage/zrmediainfo.h"
#include "storage/zrmediatype.h"
#include "storage/zrvideoinfo.h"
#include "storageprovider/zrstoragepreferences.h"
#include "transfer/zrclientfailurereporterconfigobject.h"
#include "transfer/zrclientfailurereportobject.h"
#include "transfer/zrclientfailuresummaryreportobject.h"
#include "transfer/zrclientfiletransferfailurereportobject.h"
#include "transfer/zrclientsyncdownloadfailure.h"
#include "transfer/zrinvaliduploadrecord.h"
#include "transfer/zrtransferrates.h"
#include "upload/zrchidrecord.h"
#include "upload/zrfailedsyncupload.h"
#include "user/zremailaddrrecord.h"
#include "user/zrorganization.h"
#include "user/zrreferralrecord.h"
#include "user/zruser.h"
#include "volume/zrbucketaccess.h"
#include "volume/zrlocalvolumeinfo.h"
#include "volume/zrquotapool.h"
#include "volume/zrresourcemetrics.h"
#include "volume/zrresourcerecord.h"
#include "wipe/zrwiperequest.h"

namespace {

// Grouped by parent, in registration order within each parent.
const ZrObjectTypeRow kTypes[] = {
    // Parent ZrObject.
    zrConcreteType<ZrEmail>(L"ZrEmail", L"ZrObject"),
    zrConcreteType<ZrPhone>(L"ZrPhone", L"ZrObject"),
    zrConcreteType<ZrAuthToken>(L"ZrAuthToken", L"ZrObject"),
    zrAbstractType<ZrEncodedRecord>(L"ZrEncodedRecord", L"ZrObject"),
    zrConcreteType<ZrDatastoreObject>(L"ZrDatastoreObject", L"ZrObject"),
    zrConcreteType<ZrRefVectorMembership>(L"ZrRefVectorMembership", L"ZrObject"),
    zrConcreteType<ZrChange>(L"ZrChange", L"ZrObject"),
    zrConcreteType<ZrAcl::AclElem>(L"ZrAcl::AclElem", L"ZrObject"),
    zrConcreteType<ZrPermissionsSet>(L"ZrPermissionsSet", L"ZrObject"),
    zrConcreteType<ZrChangeHistory>(L"ZrChangeHistory", L"ZrObject"),
    zrConcreteType<ZrWebLinkInfo>(L"ZrWebLinkInfo", L"ZrObject"),
    zrConcreteType<ZrAggregationEventField>(L"ZrAggregationEventField", L"ZrObject"),
    zrConcreteType<ZrAggregationEvent>(L"ZrAggregationEvent", L"ZrObject"),
    zrConcreteType<ZrMediaType>(L"ZrMediaType", L"ZrObject"),
    zrConcreteType<ZrMediaInfo>(L"ZrMediaInfo", L"ZrObject"),
    zrConcreteType<ZrFileInfo>(L"ZrFileInfo", L"ZrObject"),
    zrConcreteType<ZrFileCacheRecord>(L"ZrFileCacheRecord", L"ZrObject"),
    zrConcreteType<ZrSearchField>(L"ZrSearchField", L"ZrObject"),
    zrConcreteType<ZrSearchIndexInfo>(L"ZrSearchIndexInfo", L"ZrObject"),
    zrConcreteType<ZrSearchResult>(L"ZrSearchResult", L"ZrObject"),
    zrConcreteType<ZrSearchResult::Document>(L"ZrSearchResult::Document", L"ZrObject"),
    zrConcreteType<ZrSearchQueryData>(L"ZrSearchQueryData", L"ZrObject"),
    zrConcreteType<ZrSearchQuerySortSpec>(L"ZrSearchQuerySortSpec", L"ZrObject"),
    zrConcreteType<ZrSearchQuerySortSpec::SortElement>(L"ZrSearchQuerySortSpec::SortElement", L"ZrObject"),
    zrAbstractType<ZrSearchQuerySpecBase>(L"ZrSearchQuerySpecBase", L"ZrObject"),
    zrConcreteType<ZrSearchInt64Range>(L"ZrSearchRange<zr_int64>", L"ZrObject"),
    zrConcreteType<ZrSearchUserResult>(L"ZrSearchUserResult", L"ZrObject"),
    zrConcreteType<ZrSearchUserResult::User>(L"ZrSearchUserResult::User", L"ZrObject"),
    zrConcreteType<ZrReferralRecord>(L"ZrReferralRecord", L"ZrObject"),
    zrConcreteType<ZrEmailAddrRecord>(L"ZrEmailAddrRecord", L"ZrObject"),
    zrConcreteType<ZrResourceRecord>(L"ZrResourceRecord", L"ZrObject"),
    zrConcreteType<ZrLoginRecordInstance>(L"ZrLoginRecordInstance", L"ZrObject"),
    zrAbstractType<ZrTestOp>(L"ZrTestOp", L"ZrObject"),
    zrConcreteType<ZrMembershipSpec>(L"ZrMembershipSpec", L"ZrObject"),
    zrConcreteType<ZrQuery>(L"ZrQuery", L"ZrObject"),
    zrConcreteType<ZrQuery::TestSpec>(L"ZrQuery::TestSpec", L"ZrObject"),
    zrConcreteType<ZrRecordChanges>(L"ZrRecordChanges", L"ZrObject"),
    zrConcreteType<ZrSchemaMsg>(L"ZrSchemaMsg", L"ZrObject"),
    zrConcreteType<ZrVolValidateMessage>(L"ZrVolValidateMessage", L"ZrObject"),
    zrConcreteType<ZrRemoteQueryResult>(L"ZrRemoteQueryResult", L"ZrObject"),
    zrConcreteType<ZrDatastoreMsg>(L"ZrDatastoreMsg", L"ZrObject"),
    zrConcreteType<ZrQueryMsg>(L"ZrQueryMsg", L"ZrObject"),
    zrConcreteType<ZrPathMsg>(L"ZrPathMsg", L"ZrObject"),
    zrConcreteType<ZrBucketChidMsg>(L"ZrBucketChidMsg", L"ZrObject"),
    // The two search messages skip their unregistered common base.
    zrConcreteType<ZrSearchQueryMsg>(L"ZrSearchQueryMsg", L"ZrObject"),
    zrConcreteType<ZrUserSearchQueryMsg>(L"ZrUserSearchQueryMsg", L"ZrObject"),
    // The service channels' bodies.
    zrConcreteType<ZrNameResolverMsg>(L"ZrNameResolverMsg", L"ZrObject"),
    zrConcreteType<icc::ZrIncrCounterRequest>(L"ZrIncrCounterRequest", L"ZrObject"),
    zrConcreteType<icc::ZrIncrCounterResponse>(L"ZrIncrCounterResponse", L"ZrObject"),
    zrConcreteType<icc::ZrIncrCounterIfEqualRequest>(L"ZrIncrCounterIfEqualRequest", L"ZrObject"),
    zrConcreteType<icc::ZrIncrCounterIfEqualResponse>(L"ZrIncrCounterIfEqualResponse", L"ZrObject"),
    zrConcreteType<ZrBootstrapMsg>(L"ZrBootstrapMsg", L"ZrObject"),
    zrConcreteType<ZrClientFailureSummaryReportObject::SummaryInfo>(L"ZrClientFailureSummaryReportObject::SummaryInfo",
                                                                    L"ZrObject"),
    zrConcreteType<ZrClientFileTransferFailureReportObject::FailureInfo>(
        L"ZrClientFileTransferFailureReportObject::FailureInfo", L"ZrObject"),
    zrConcreteType<ZrFileHash>(L"ZrFileHash", L"ZrObject"),
    // The file channel's bodies.
    zrConcreteType<ZrFileMsg>(L"ZrFileMsg", L"ZrObject"),
    zrConcreteType<ZrFileChanStatus>(L"ZrFileChanStatus", L"ZrObject"),
    // Parent ZrDatastoreObject.
    zrConcreteType<ZrBranding>(L"ZrBranding", L"ZrDatastoreObject"),
    zrConcreteType<ZrContact>(L"ZrContact", L"ZrDatastoreObject"),
    zrConcreteType<ZrUnresolvedContact>(L"ZrUnresolvedContact", L"ZrDatastoreObject"),
    zrConcreteType<ZrCollection>(L"ZrCollection", L"ZrDatastoreObject"),
    zrConcreteType<ZrLogRequest>(L"ZrLogRequest", L"ZrDatastoreObject"),
    zrConcreteType<ZrShareListElem>(L"ZrShareListElem", L"ZrDatastoreObject"),
    zrConcreteType<ZrReceivedShareInfo>(L"ZrReceivedShareInfo", L"ZrDatastoreObject"),
    zrConcreteType<ZrShareRequestBase>(L"ZrShareRequestBase", L"ZrDatastoreObject"),
    zrConcreteType<ZrUnresolvedShare>(L"ZrUnresolvedShare", L"ZrDatastoreObject"),
    zrConcreteType<ZrAcl>(L"ZrAcl", L"ZrDatastoreObject"),
    zrConcreteType<ZrDatastoreEventLog>(L"ZrDatastoreEventLog", L"ZrDatastoreObject"),
    zrConcreteType<ZrUser>(L"ZrUser", L"ZrDatastoreObject"),
    zrConcreteType<ZrOrganization>(L"ZrOrganization", L"ZrDatastoreObject"),
    zrConcreteType<ZrLoginRecord>(L"ZrLoginRecord", L"ZrDatastoreObject"),
    zrConcreteType<ZrDatastoreCounter>(L"ZrDatastoreCounter", L"ZrDatastoreObject"),
    zrConcreteType<ZrStoragePreferences>(L"ZrStoragePreferences", L"ZrDatastoreObject"),
    zrConcreteType<ZrResourceMetrics>(L"ZrResourceMetrics", L"ZrDatastoreObject"),
    zrConcreteType<ZrDatastoreRedirectInfo>(L"ZrDatastoreRedirectInfo", L"ZrDatastoreObject"),
    zrConcreteType<ZrBucketAccess>(L"ZrBucketAccess", L"ZrDatastoreObject"),
    zrConcreteType<ZrLocalVolumeInfo>(L"ZrLocalVolumeInfo", L"ZrDatastoreObject"),
    zrConcreteType<ZrDatastoreLoginInfo>(L"ZrDatastoreLoginInfo", L"ZrDatastoreObject"),
    zrConcreteType<ZrWipeRequest>(L"ZrWipeRequest", L"ZrDatastoreObject"),
    zrConcreteType<ZrFileGroup>(L"ZrFileGroup", L"ZrDatastoreObject"),
    zrConcreteType<ZrFileRemovalRequest>(L"ZrFileRemovalRequest", L"ZrDatastoreObject"),
    zrConcreteType<ZrDiffSyncRequest>(L"ZrDiffSyncRequest", L"ZrFileGroup"),
    // The two schema records skip their unregistered common base.
    zrConcreteType<ZrClientCacheSchemaInfo>(L"ZrClientCacheSchemaInfo", L"ZrDatastoreObject"),
    zrConcreteType<ZrClientVolumeSchemaInfo>(L"ZrClientVolumeSchemaInfo", L"ZrDatastoreObject"),
    zrConcreteType<ZrOrphanUpdateRecord>(L"ZrOrphanUpdateRecord", L"ZrDatastoreObject"),
    zrConcreteType<ZrClientFailureReportObject>(L"ZrClientFailureReportObject", L"ZrDatastoreObject"),
    zrConcreteType<ZrInvalidUploadRecord>(L"ZrInvalidUploadRecord", L"ZrDatastoreObject"),
    zrConcreteType<ZrTransferRates>(L"ZrTransferRates", L"ZrDatastoreObject"),
    zrConcreteType<ZrClientFailureReporterConfigObject>(L"ZrClientFailureReporterConfigObject", L"ZrDatastoreObject"),
    zrConcreteType<ZrChidRecord>(L"ZrChidRecord", L"ZrDatastoreObject"),
    zrConcreteType<ZrFailedSyncUpload>(L"ZrFailedSyncUpload", L"ZrDatastoreObject"),
    zrConcreteType<ZrCacheLimit>(L"ZrCacheLimit", L"ZrDatastoreObject"),
    // Parent ZrClientFailureReportObject.
    zrConcreteType<ZrClientSyncDownloadFailure>(L"ZrClientSyncDownloadFailure", L"ZrClientFailureReportObject"),
    zrConcreteType<ZrClientFailureSummaryReportObject>(L"ZrClientFailureSummaryReportObject",
                                                       L"ZrClientFailureReportObject"),
    zrConcreteType<ZrClientFileTransferFailureReportObject>(L"ZrClientFileTransferFailureReportObject",
                                                            L"ZrClientFailureReportObject"),
    // Parent ZrMediaInfo.
    zrConcreteType<ZrVideoInfo>(L"ZrVideoInfo", L"ZrMediaInfo"),
    // Parent ZrEncodedRecord.
    zrConcreteType<ZrZlibEncodedRecord>(L"ZrZlibEncodedRecord", L"ZrEncodedRecord"),
    // Parent ZrCollection.
    zrConcreteType<ZrContactGroup>(L"ZrContactGroup", L"ZrCollection"),
    zrConcreteType<ZrQuotaPool>(L"ZrQuotaPool", L"ZrCollection"),
    // Parent ZrChange.
    zrConcreteType<ZrRenameChange>(L"ZrRenameChange", L"ZrChange"),
    zrConcreteType<ZrMoveChange>(L"ZrMoveChange", L"ZrChange"),
    zrConcreteType<ZrAddChange>(L"ZrAddChange", L"ZrChange"),
    zrConcreteType<ZrEditChange>(L"ZrEditChange", L"ZrChange"),
    zrConcreteType<ZrDeleteChange>(L"ZrDeleteChange", L"ZrChange"),
    // Parent ZrTestOp (the comparison and boolean operators skip their
    // unregistered class bases).
    zrConcreteType<ZrEqualOp>(L"ZrEqualOp", L"ZrTestOp"),
    zrConcreteType<ZrFieldsNotEqualOp>(L"ZrFieldsNotEqualOp", L"ZrTestOp"),
    zrConcreteType<ZrNotEqualOp>(L"ZrNotEqualOp", L"ZrTestOp"),
    zrConcreteType<ZrGreaterThanOp>(L"ZrGreaterThanOp", L"ZrTestOp"),
    zrConcreteType<ZrLessThanOp>(L"ZrLessThanOp", L"ZrTestOp"),
    zrConcreteType<ZrGreaterThanEqualOp>(L"ZrGreaterThanEqualOp", L"ZrTestOp"),
    zrConcreteType<ZrLessThanEqualOp>(L"ZrLessThanEqualOp", L"ZrTestOp"),
    zrConcreteType<ZrAndOp>(L"ZrAndOp", L"ZrTestOp"),
    zrConcreteType<ZrOrOp>(L"ZrOrOp", L"ZrTestOp"),
    zrConcreteType<ZrCaselessCompareOp>(L"ZrCaselessCompareOp", L"ZrTestOp"),
    zrConcreteType<ZrMapOp>(L"ZrMapOp", L"ZrTestOp"),
    zrConcreteType<ZrSubObjectOp>(L"ZrSubObjectOp", L"ZrTestOp"),
    zrConcreteType<ZrFieldAndParentFieldNotEqualOp>(L"ZrFieldAndParentFieldNotEqualOp", L"ZrTestOp"),
    zrConcreteType<ZrCopySourceReady>(L"ZrCopySourceReady", L"ZrTestOp"),
    zrConcreteType<ZrCopyDestReady>(L"ZrCopyDestReady", L"ZrTestOp"),
    // Parent ZrFileHash.
    zrConcreteType<ZrSHA1FileHash>(L"ZrSHA1FileHash", L"ZrFileHash"),
    zrConcreteType<ZrMerkleTreeFileHash>(L"ZrMerkleTreeFileHash", L"ZrFileHash"),
    // Parent ZrMapOp.
    zrConcreteType<ZrMemberOp>(L"ZrMemberOp", L"ZrMapOp"),
    // Parent ZrMembershipSpec.
    zrConcreteType<ZrChildSpec>(L"ZrChildSpec", L"ZrMembershipSpec"),
    zrConcreteType<ZrRecursiveChildSpec>(L"ZrRecursiveChildSpec", L"ZrMembershipSpec"),
    zrConcreteType<ZrParentSpec>(L"ZrParentSpec", L"ZrMembershipSpec"),
    // Parent ZrMessageChannel: the channels a peer creates by name.
    zrConcreteType<ZrVolumeRelayServer>(ZrVolumeRelayServer::kTypeName, L"ZrMessageChannel"),
    zrConcreteType<ZrFileChannel>(ZrFileChannel::kTypeName, L"ZrMessageChannel"),
    // Parent ZrPathMsg.
    zrConcreteType<ZrCounterMsg>(L"ZrCounterMsg", L"ZrPathMsg"),
    zrConcreteType<ZrIncrCounterIfEqualMsg>(L"ZrIncrCounterIfEqualMsg", L"ZrPathMsg"),
    // Parent ZrMessageChannel (registered with the protocol's types): the
    // channels a peer opens by type name (they skip their unregistered
    // common base).
    zrConcreteType<ZrNameResolverChannel>(L"ZrNameResolverChannel", L"ZrMessageChannel"),
    zrConcreteType<ZrIncrCounterChannel>(L"ZrIncrCounterChannel", L"ZrMessageChannel"),
    zrConcreteType<ZrIncrCounterIfEqualChannel>(L"ZrIncrCounterIfEqualChannel", L"ZrMessageChannel"),
    zrConcreteType<ZrVolumeBootstrapChannel>(L"ZrVolumeBootstrapChannel", L"ZrMessageChannel"),
    // Parent ZrShareRequestBase.
    zrConcreteType<ZrShareListAddRequest>(L"ZrShareListAddRequest", L"ZrShareRequestBase"),
    zrConcreteType<ZrShareListRmvRequest>(L"ZrShareListRmvRequest", L"ZrShareRequestBase"),
    zrConcreteType<ZrPermSetUpdateRequest>(L"ZrPermSetUpdateRequest", L"ZrShareRequestBase"),
    zrConcreteType<ZrShareUpdateNotificationRequest>(L"ZrShareUpdateNotificationRequest", L"ZrShareRequestBase"),
    // Parent ZrSearchQuerySpecBase.
    zrAbstractType<ZrSearchQueryFilterSpec>(L"ZrSearchQueryFilterSpec", L"ZrSearchQuerySpecBase"),
    zrAbstractType<ZrSearchQuerySpec>(L"ZrSearchQuerySpec", L"ZrSearchQuerySpecBase"),
    // Parent ZrSearchQueryFilterSpec (the or- and and-filters skip their
    // unregistered common base).
    zrConcreteType<ZrSearchQueryNotFilter>(L"ZrSearchQueryNotFilter", L"ZrSearchQueryFilterSpec"),
    zrConcreteType<ZrSearchQueryOrFilter>(L"ZrSearchQueryOrFilter", L"ZrSearchQueryFilterSpec"),
    zrConcreteType<ZrSearchQueryAndFilter>(L"ZrSearchQueryAndFilter", L"ZrSearchQueryFilterSpec"),
    zrConcreteType<ZrSearchQueryFilterizer>(L"ZrSearchQueryFilterizer", L"ZrSearchQueryFilterSpec"),
    zrConcreteType<ZrSearchBoolFilter>(L"ZrSearchBoolFilter", L"ZrSearchQueryFilterSpec"),
    // Parent ZrSearchQuerySpec (the term, prefix and wildcard queries and the
    // two word queries skip their unregistered common bases).
    zrConcreteType<ZrSearchFileExtensionQuery>(L"ZrSearchFileExtensionQuery", L"ZrSearchQuerySpec"),
    zrConcreteType<ZrSearchTextFieldQuery>(L"ZrSearchTextFieldQuery", L"ZrSearchQuerySpec"),
    zrConcreteType<ZrSearchSubstringQuery>(L"ZrSearchSubstringQuery", L"ZrSearchQuerySpec"),
    zrConcreteType<ZrSearchStringFieldExactMatchQuery>(L"ZrSearchStringFieldExactMatchQuery", L"ZrSearchQuerySpec"),
    zrConcreteType<ZrSearchNumericFieldQuery>(L"ZrSearchNumericFieldQuery", L"ZrSearchQuerySpec"),
    zrConcreteType<ZrSearchDateFieldQuery>(L"ZrSearchDateFieldQuery", L"ZrSearchQuerySpec"),
    zrConcreteType<ZrSearchMatchAllQuery>(L"ZrSearchMatchAllQuery", L"ZrSearchQuerySpec"),
    zrConcreteType<ZrSearchTermQuery>(L"ZrSearchTermQuery", L"ZrSearchQuerySpec"),
    zrConcreteType<ZrSearchTextQuery>(L"ZrSearchTextQuery", L"ZrSearchQuerySpec"),
    zrConcreteType<ZrSearchPhraseQuery>(L"ZrSearchPhraseQuery", L"ZrSearchQuerySpec"),
    zrConcreteType<ZrSearchPrefixQuery>(L"ZrSearchPrefixQuery", L"ZrSearchQuerySpec"),
    zrConcreteType<ZrSearchWildcardQuery>(L"ZrSearchWildcardQuery", L"ZrSearchQuerySpec"),
    zrConcreteType<ZrSearchNumericQuery>(L"ZrSearchNumericQuery", L"ZrSearchQuerySpec"),
    zrConcreteType<ZrSearchDsIdQuery>(L"ZrSearchDsIdQuery", L"ZrSearchQuerySpec"),
    zrConcreteType<ZrSearchNumericRangeQuery>(L"ZrSearchNumericRangeQuery", L"ZrSearchQuerySpec"),
    zrConcreteType<ZrSearchConstantScoreQuery>(L"ZrSearchConstantScoreQuery", L"ZrSearchQuerySpec"),
    zrConcreteType<ZrSearchQueryStringQuery>(L"ZrSearchQueryStringQuery", L"ZrSearchQuerySpec"),
    zrConcreteType<ZrSearchBoolQuery>(L"ZrSearchBoolQuery", L"ZrSearchQuerySpec"),
    zrConcreteType<ZrSearchDisjunctionMaxQuery>(L"ZrSearchDisjunctionMaxQuery", L"ZrSearchQuerySpec"),
    zrConcreteType<ZrSearchFieldExistenceQuery>(L"ZrSearchFieldExistenceQuery", L"ZrSearchQuerySpec"),
    zrConcreteType<zr_search_internal::ZrSearchFilteredQuery>(L"ZrSearchFilteredQuery", L"ZrSearchQuerySpec"),
    zrConcreteType<ZrSearchUserLocaleQuery>(L"ZrSearchUserLocaleQuery", L"ZrSearchQuerySpec"),
    // Parent ZrSearchSubstringQuery.
    zrConcreteType<ZrSearchFileNameQuery>(L"ZrSearchFileNameQuery", L"ZrSearchSubstringQuery"),
    zrConcreteType<ZrSearchUserEmailSubstringQuery>(L"ZrSearchUserEmailSubstringQuery", L"ZrSearchSubstringQuery"),
    zrConcreteType<ZrSearchUserLastNameSubstringQuery>(L"ZrSearchUserLastNameSubstringQuery",
                                                       L"ZrSearchSubstringQuery"),
    zrConcreteType<ZrSearchUserFirstNameSubstringQuery>(L"ZrSearchUserFirstNameSubstringQuery",
                                                        L"ZrSearchSubstringQuery"),
    zrConcreteType<ZrSearchUserNicknameSubstringQuery>(L"ZrSearchUserNicknameSubstringQuery",
                                                       L"ZrSearchSubstringQuery"),
    // Parent ZrSearchStringFieldExactMatchQuery.
    zrConcreteType<ZrSearchUserEmailExactMatchQuery>(L"ZrSearchUserEmailExactMatchQuery",
                                                     L"ZrSearchStringFieldExactMatchQuery"),
    zrConcreteType<ZrSearchUserLastNameExactMatchQuery>(L"ZrSearchUserLastNameExactMatchQuery",
                                                        L"ZrSearchStringFieldExactMatchQuery"),
    zrConcreteType<ZrSearchUserFirstNameExactMatchQuery>(L"ZrSearchUserFirstNameExactMatchQuery",
                                                         L"ZrSearchStringFieldExactMatchQuery"),
    zrConcreteType<ZrSearchUserNicknameExactMatchQuery>(L"ZrSearchUserNicknameExactMatchQuery",
                                                        L"ZrSearchStringFieldExactMatchQuery"),
    // Parent ZrSearchDateFieldQuery.
    zrConcreteType<ZrSearchUserCreationDateQuery>(L"ZrSearchUserCreationDateQuery", L"ZrSearchDateFieldQuery"),
};

}  // namespace

const ZrObjectTypeRow* zrDatastoreObjectTypes(size_t& count) {
  count = std::size(kTypes);
  return kTypes;
}

void zrRegisterDatastoreObjectTypes() {
  zrRegisterFrameworkObjectTypes();
  // The redirect-info object holds a ZrRedirectInfo sub-record.
  zrRegisterProtocolObjectTypes();
  zrRegisterObjectTypes(kTypes);
}
