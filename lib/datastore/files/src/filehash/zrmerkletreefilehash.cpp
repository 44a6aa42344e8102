/*
 * Gives the tree hash its algorithm name, which goes into storage service signatures.
 */
#include "filehash/zrmerkletreefilehash.h"

ZrMerkleTreeFileHash::~ZrMerkleTreeFileHash() = default;

std::wstring ZrMerkleTreeFileHash::getHeaderName() const { return std::wstring(); }

std::wstring ZrMerkleTreeFileHash::getAlgorithmName() const { return L"merkle_tree"; }
