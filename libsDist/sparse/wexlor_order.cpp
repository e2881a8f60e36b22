// Structure kernels of the Wexlor package: the adjacency structure of the
// stored pattern, Liu's multiple minimum-degree ordering, George and Liu's
// quotient minimum-degree ordering, the symbolic factorization into
// compressed subscripts, and conversions of sparse structures.
//
// The orderings follow the published algorithms step by step: ties are
// broken by list position, so the exact order of every list operation below
// decides the permutation.
#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "sparse/wexlor.h"

namespace wexlor {

// ------------------------------------------------------------------ unfold

void unfold(i64 n, IA ia, IA ja, IA xadj, IA adjncy, IA counts) {
  // With no nodes only xadj(1) is written, which describes an empty structure; counts and adjncy
  // stay untouched.
  if (n <= 0) {
    xadj(1) = 1;
    return;
  }
  for (i64 i = 1; i <= n; ++i) counts(i) = 0;
  for (i64 i = 1; i <= n; ++i)
    for (i64 p = ia(i); p < ia(i + 1); ++p) {
      const i64 j = ja(p);
      // Diagonal elements and column indices outside 1..n are dropped. The filling pass below must
      // apply the same test, or its writes would not match the row lengths counted here.
      if (j == i || j <= 0 || j > n) continue;
      ++counts(i);
      ++counts(j);
    }
  xadj(1) = 1;
  for (i64 k = 1; k <= n; ++k) xadj(k + 1) = xadj(k) + counts(k);
  // counts changes its role: from here it holds how many entries of each row have been filled so
  // far.
  for (i64 i = 1; i <= n; ++i) counts(i) = 0;
  for (i64 i = 1; i <= n; ++i)
    for (i64 p = ia(i); p < ia(i + 1); ++p) {
      const wint j = ja(p);
      if (j == i || j <= 0 || j > n) continue;
      // Each stored element enters the lists of both its end points, so the result is symmetric:
      // an element in row 1, column 3 puts 3 into list 1 and 1 into list 3. An element stored
      // twice appears twice in both lists.
      adjncy(xadj(i) + counts(i)) = j;
      ++counts(i);
      adjncy(xadj(j) + counts(j)) = static_cast<wint>(i);
      ++counts(j);
    }
}

// ------------------------------------------------------------------ genmmd

// Degree lists: dhead(d) heads the list of nodes whose degree is d - 1;
// dforw / dbakw are the forward and backward links (dbakw(node) = -d for
// the head of list d). A negative dforw marks an eliminated node (-number)
// or a node merged into a supernode (-representative).
void mmdint(i64 n, IA xadj, IA /*adjncy*/, IA dhead, IA dforw, IA dbakw, IA qsize, IA llist,
            IA marker) {
  for (i64 node = 1; node <= n; ++node) {
    dhead(node) = 0;
    qsize(node) = 1;
    marker(node) = 0;
    llist(node) = 0;
  }
  for (i64 node = 1; node <= n; ++node) {
    // An element stored twice lengthens a list beyond the node's degree;
    // the list index stays within the n lists.
    const wint ndeg = static_cast<wint>(
        std::min<i64>(static_cast<i64>(xadj(node + 1)) - xadj(node) + 1, n));
    // Nodes are pushed at the head, so within one degree the node with the highest number is
    // eliminated first.
    const wint fnode = dhead(ndeg);
    dforw(node) = fnode;
    dhead(ndeg) = static_cast<wint>(node);
    if (fnode > 0) dbakw(fnode) = static_cast<wint>(node);
    dbakw(node) = -ndeg;
  }
}

// Turns mdnode into an element. The caller must already have unlinked it from its degree list and
// made dforw(mdnode) negative, and unvisited nodes must carry marks below tag. A mark of tag or
// more then means already seen, or merged when it is maxint.
void mmdelm(wint mdnode, IA xadj, IA adjncy, IA dhead, IA dforw, IA dbakw, IA qsize, IA llist,
            IA marker, wint maxint, wint tag) {
  // Reachable set of mdnode, stored in its own list and, when that is full,
  // in the storage of the eliminated neighbours (elements) it absorbs.
  marker(mdnode) = tag;
  const i64 istrt = xadj(mdnode);
  const i64 istop = xadj(mdnode + 1) - 1;
  wint elmnt = 0;
  i64 rloc = istrt;
  i64 rlmt = istop;
  for (i64 i = istrt; i <= istop; ++i) {
    const wint nabor = adjncy(i);
    // A zero ends a list that no longer fills its storage.
    if (nabor == 0) break;
    if (marker(nabor) >= tag) continue;
    marker(nabor) = tag;
    if (dforw(nabor) < 0) {
      // Eliminated neighbours are chained through llist and expanded later; live ones are kept at
      // the front of the list. rloc does not overtake i, so only entries that have already been
      // read are overwritten.
      llist(nabor) = elmnt;
      elmnt = nabor;
    } else {
      adjncy(rloc) = nabor;
      ++rloc;
    }
  }
  while (elmnt > 0) {
    // The last slot becomes a negative link to the element's storage. It is free because at least
    // one neighbour was an element and so was not copied to the front.
    adjncy(rlmt) = -elmnt;
    wint link = elmnt;
    for (;;) {
      const i64 jstrt = xadj(link);
      const i64 jstop = xadj(link + 1) - 1;
      bool relink = false;
      for (i64 j = jstrt; j <= jstop; ++j) {
        const wint node = adjncy(j);
        // The link is prepared before the sign is tested: a negative entry means the element's
        // list continues in the storage of node -node.
        link = -node;
        if (node < 0) {
          relink = true;
          break;
        }
        if (node == 0) break;
        if (marker(node) >= tag || dforw(node) < 0) continue;
        marker(node) = tag;
        // The last slot of a segment is reserved for its link, hence >= and not >. The test is a
        // loop because a segment of one slot has no room besides the link: with xadj(lk) = 10 and
        // xadj(lk + 1) = 11 both rloc and rlmt become 10, and the next link is followed at once.
        while (rloc >= rlmt) {  // use storage of an absorbed element
          const wint lk = -adjncy(rlmt);
          rloc = xadj(lk);
          rlmt = xadj(lk + 1) - 1;
        }
        adjncy(rloc) = node;
        ++rloc;
      }
      if (!relink) break;
    }
    elmnt = llist(elmnt);
  }
  // The zero also hides whatever old entries or link follow it. When the segment is exactly full,
  // its end terminates the list instead.
  if (rloc <= rlmt) adjncy(rloc) = 0;

  // For each node of the reachable set: take it out of the degree lists,
  // purge its inactive neighbours, then merge it with mdnode when nothing
  // else remains, or flag it for a degree update with mdnode as neighbour.
  wint link = mdnode;
  for (;;) {
    const i64 rstrt = xadj(link);
    const i64 rstop = xadj(link + 1) - 1;
    bool relink = false;
    for (i64 i = rstrt; i <= rstop; ++i) {
      const wint rnode = adjncy(i);
      link = -rnode;
      if (rnode < 0) {
        relink = true;
        break;
      }
      if (rnode == 0) return;
      const wint pvnode = dbakw(rnode);
      // A zero dbakw means the node is already out of the lists and awaits an update; -maxint
      // means it was withheld as outmatched. Neither has links to repair.
      if (pvnode != 0 && pvnode != -maxint) {
        const wint nxnode = dforw(rnode);
        // If rnode was the head, pvnode is the negative list number, so the successor inherits the
        // head mark by plain copying.
        if (nxnode > 0) dbakw(nxnode) = pvnode;
        if (pvnode > 0) dforw(pvnode) = nxnode;
        if (pvnode < 0) dhead(-pvnode) = nxnode;
      }
      const i64 jstrt = xadj(rnode);
      const i64 jstop = xadj(rnode + 1) - 1;
      i64 xqnbr = jstrt;
      for (i64 j = jstrt; j <= jstop; ++j) {
        const wint nabor = adjncy(j);
        if (nabor == 0) break;
        // This drops mdnode, the absorbed elements, the other members of the reachable set and
        // merged nodes. All of them are now represented by mdnode.
        if (marker(nabor) >= tag) continue;
        adjncy(xqnbr) = nabor;
        ++xqnbr;
      }
      const i64 nqnbrs = xqnbr - jstrt;
      if (nqnbrs <= 0) {
        // With no neighbour left outside the new element, rnode can be numbered together with
        // mdnode. Its weight moves over, the maxint mark keeps it out of later sets, and the
        // negative dforw records its parent for mmdnum.
        qsize(mdnode) += qsize(rnode);
        qsize(rnode) = 0;
        marker(rnode) = maxint;
        dforw(rnode) = -mdnode;
        dbakw(rnode) = -maxint;
      } else {
        // While a node waits for its update, dforw holds its neighbour count including mdnode
        // instead of a list link. One remaining neighbour gives 2, the value by which mmdupd
        // selects the q2 list.
        dforw(rnode) = static_cast<wint>(nqnbrs + 1);
        dbakw(rnode) = 0;
        // This reuses a slot freed by the purge, since rnode listed mdnode itself or an element
        // that mdnode absorbed.
        adjncy(xqnbr) = mdnode;
        ++xqnbr;
        if (xqnbr <= jstop) adjncy(xqnbr) = 0;
      }
    }
    if (!relink) return;
  }
}

// Recomputes the degrees of the nodes flagged by mmdelm, one new element at a time along the llist
// chain from ehead. Nodes found to behave alike are merged, dominated ones are withheld from the
// degree lists, and mdeg is lowered when a smaller degree appears.
void mmdupd(wint ehead, i64 n, IA xadj, IA adjncy, wint delta, wint& mdeg, IA dhead, IA dforw,
            IA dbakw, IA qsize, IA llist, IA marker, wint maxint, wint& tag) {
  const wint mdeg0 = mdeg + delta;
  wint elmnt = ehead;
  while (elmnt > 0) {
    // Nodes of the element are marked mtag so that they still count as seen while tag is raised
    // once for each updated node. With tag 10, mdeg 3 and delta 0, mtag is 13.
    wint mtag = tag + mdeg0;
    if (mtag >= maxint) {
      // Before marks could reach maxint they start over. Marks equal to maxint are kept because
      // they identify numbered isolated nodes and merged nodes.
      tag = 1;
      for (i64 i = 1; i <= n; ++i)
        if (marker(i) < maxint) marker(i) = 0;
      mtag = tag + mdeg0;
    }
    // The nodes of the new element: those needing an update go to the list
    // of nodes with two neighbours (q2) or more (qx); deg0 is the element's
    // weight.
    wint q2head = 0, qxhead = 0, deg0 = 0;
    wint link = elmnt;
    for (;;) {
      const i64 istrt = xadj(link);
      const i64 istop = xadj(link + 1) - 1;
      bool relink = false;
      for (i64 i = istrt; i <= istop; ++i) {
        const wint enode = adjncy(i);
        link = -enode;
        if (enode < 0) {
          relink = true;
          break;
        }
        if (enode == 0) break;
        // A weight of zero means the node was merged into another one, whose weight already
        // includes it.
        if (qsize(enode) == 0) continue;
        deg0 += qsize(enode);
        marker(enode) = mtag;
        // The node still counts towards deg0, but it either regained a degree through an earlier
        // element of this round or is withheld as outmatched.
        if (dbakw(enode) != 0) continue;
        if (dforw(enode) == 2) {
          llist(enode) = q2head;
          q2head = enode;
        } else {
          llist(enode) = qxhead;
          qxhead = enode;
        }
      }
      if (!relink) break;
    }

    for (int pass = 0; pass < 2; ++pass) {
      wint enode = pass == 0 ? q2head : qxhead;
      while (enode > 0) {
        // Tested again because an earlier node of the q2 list may have merged or outmatched this
        // one while it was waiting.
        if (dbakw(enode) == 0) {
          ++tag;
          wint deg = deg0;
          if (pass == 0) {
            // Two neighbours: the element and one other.
            const i64 istrt = xadj(enode);
            wint nabor = adjncy(istrt);
            if (nabor == elmnt) nabor = adjncy(istrt + 1);
            link = nabor;
            // If the other neighbour is a live node, the degree grows just by its weight;
            // otherwise it is an element whose nodes have to be walked.
            if (dforw(nabor) >= 0) {
              deg += qsize(nabor);
            } else {
              for (;;) {
                const i64 jstrt = xadj(link);
                const i64 jstop = xadj(link + 1) - 1;
                bool relink = false;
                for (i64 i = jstrt; i <= jstop; ++i) {
                  const wint node = adjncy(i);
                  link = -node;
                  if (node == enode) continue;
                  if (node < 0) {
                    relink = true;
                    break;
                  }
                  if (node == 0) break;
                  if (qsize(node) == 0) continue;
                  // A mark below tag means the node lies outside the new element and has not been
                  // counted for enode yet. Otherwise it is shared by both elements, or was already
                  // counted, and may be a candidate for merging.
                  if (marker(node) < tag) {
                    marker(node) = tag;
                    deg += qsize(node);
                    continue;
                  }
                  if (dbakw(node) != 0) continue;
                  // Both nodes have exactly the new element and nabor as neighbours, so
                  // eliminating one makes the other eligible at no extra fill.
                  if (dforw(node) == 2) {  // indistinguishable: merge
                    qsize(enode) += qsize(node);
                    qsize(node) = 0;
                    marker(node) = maxint;
                    dforw(node) = -enode;
                    dbakw(node) = -maxint;
                    continue;
                  }
                  // This node touches both elements of enode and something more, so its degree
                  // cannot be the smaller one. It stays out of the degree lists until mmdelm
                  // reaches it again and resets dbakw to zero.
                  dbakw(node) = -maxint;  // outmatched by enode
                }
                if (!relink) break;
              }
            }
          } else {
            const i64 istrt = xadj(enode);
            const i64 istop = xadj(enode + 1) - 1;
            for (i64 i = istrt; i <= istop; ++i) {
              const wint nabor = adjncy(i);
              if (nabor == 0) break;
              if (marker(nabor) >= tag) continue;
              marker(nabor) = tag;
              link = nabor;
              if (dforw(nabor) >= 0) {
                deg += qsize(nabor);
                continue;
              }
              // Every node of the new element itself carries the mark
              // mtag > tag, so walking it would add nothing.
              if (nabor == elmnt) continue;
              for (;;) {
                const i64 jstrt = xadj(link);
                const i64 jstop = xadj(link + 1) - 1;
                bool relink = false;
                for (i64 j = jstrt; j <= jstop; ++j) {
                  const wint node = adjncy(j);
                  link = -node;
                  if (node < 0) {
                    relink = true;
                    break;
                  }
                  if (node == 0) break;
                  if (marker(node) >= tag) continue;
                  marker(node) = tag;
                  deg += qsize(node);
                }
                if (!relink) break;
              }
            }
          }
          // New external degree: back into its degree list.
          deg = deg - qsize(enode) + 1;
          const wint fnode = dhead(deg);
          dforw(enode) = fnode;
          dbakw(enode) = -deg;
          if (fnode > 0) dbakw(fnode) = enode;
          dhead(deg) = enode;
          if (deg < mdeg) mdeg = deg;
        }
        enode = llist(enode);
      }
    }
    // Continuing from mtag makes every mark set for this element, except maxint, stale for the
    // next tag.
    tag = mtag;
    elmnt = llist(elmnt);
  }
}

// Expands the supernode numbers into a full permutation. On entry invp holds -number for a
// representative and -parent for a merged node; merged nodes are recognized by their zero qsize.
void mmdnum(i64 n, IA perm, IA invp, IA qsize) {
  for (i64 node = 1; node <= n; ++node) {
    if (qsize(node) <= 0) perm(node) = invp(node);
    else perm(node) = -invp(node);
  }
  for (i64 node = 1; node <= n; ++node) {
    if (perm(node) > 0) continue;
    wint father = static_cast<wint>(node);
    while (perm(father) <= 0) father = -perm(father);
    const wint root = father;
    // perm(root) serves as a counter, so merged nodes take the numbers right after their
    // representative. A root numbered 4 with two merged nodes gives them 5 and 6, the numbers
    // genmmd left free by advancing num by qsize.
    const wint num = perm(root) + 1;
    invp(node) = -num;
    perm(root) = num;
    father = static_cast<wint>(node);
    for (;;) {
      // The path just climbed is redirected straight to the root, which keeps later climbs through
      // the same nodes short. The root stops the loop because its perm is positive.
      const wint nextf = -perm(father);
      if (nextf <= 0) break;
      perm(father) = -root;
      father = nextf;
    }
  }
  for (i64 node = 1; node <= n; ++node) {
    const wint num = -invp(node);
    invp(node) = num;
    perm(num) = static_cast<wint>(node);
  }
}

// During the elimination invp serves as dforw and perm as dbakw; they become the permutation only
// in mmdnum. Each round eliminates several nodes of small degree before any degree is updated, as
// far as delta allows.
void genmmd(i64 n, IA xadj, IA adjncy, IA invp, IA perm, wint delta, IA dhead, IA qsize,
            IA llist, IA marker, wint maxint, i64& nsub) {
  if (n <= 0) return;
  nsub = 0;
  mmdint(n, xadj, adjncy, dhead, invp, perm, qsize, llist, marker);
  wint num = 1;
  // Isolated nodes first, in the order of their list.
  wint nextmd = dhead(1);
  while (nextmd > 0) {
    const wint mdnode = nextmd;
    // The link has to be read before the next lines overwrite it with the negative number.
    nextmd = invp(mdnode);
    marker(mdnode) = maxint;
    invp(mdnode) = -num;
    ++num;
  }
  if (num <= n) {
    wint tag = 1;
    dhead(1) = 0;
    wint mdeg = 2;
    for (;;) {
      while (mdeg <= n && dhead(mdeg) <= 0) ++mdeg;
      if (mdeg > n) break;  // cannot happen while nodes remain
      // Nodes up to this list number may be eliminated in the present round; a larger delta means
      // fewer degree updates but looser minimum degrees.
      const wint mdlmt = mdeg + delta;
      wint ehead = 0;
      bool done = false;
      for (;;) {
        // mdeg can run past n when mdlmt does, so dhead is read only for existing lists.
        const wint mdnode = mdeg <= n ? dhead(mdeg) : 0;
        if (mdnode <= 0) {
          ++mdeg;
          if (mdeg > mdlmt) break;
          continue;
        }
        nextmd = invp(mdnode);
        dhead(mdeg) = nextmd;
        if (nextmd > 0) perm(nextmd) = -mdeg;
        // The negative value must be set before mmdelm runs, which recognizes eliminated nodes by
        // it.
        invp(mdnode) = -num;
        // Adds the external degree mdeg - 1 and the qsize - 1 other members of the supernode.
        nsub += static_cast<i64>(mdeg) + qsize(mdnode) - 2;
        // The supernode holds all nodes that remain, so no elimination is needed. With n = 10, num
        // = 8 and a weight of 3, 8 + 3 exceeds 10, and mmdnum hands out 9 and 10.
        if (static_cast<i64>(num) + qsize(mdnode) > n) {
          done = true;
          break;
        }
        ++tag;
        if (tag >= maxint) {
          tag = 1;
          for (i64 i = 1; i <= n; ++i)
            if (marker(i) < maxint) marker(i) = 0;
        }
        mmdelm(mdnode, xadj, adjncy, dhead, invp, perm, qsize, llist, marker, maxint, tag);
        // qsize is read after mmdelm because nodes may have been merged into mdnode there.
        num += qsize(mdnode);
        llist(mdnode) = ehead;
        ehead = mdnode;
        // A negative delta limits each round to one node, so degrees are updated after every
        // elimination.
        if (delta < 0) break;
      }
      if (done || num > n) break;
      mmdupd(ehead, n, xadj, adjncy, delta, mdeg, dhead, invp, perm, qsize, llist, marker,
             maxint, tag);
    }
  }
  mmdnum(n, perm, invp, qsize);
}

// ------------------------------------------------------------------ genqmd

void qmdrch(wint root, IA xadj, IA adjncy, IA deg, IA marker, wint& rchsze, IA rchset,
            wint& nhdsze, IA nbrhd) {
  // Live nodes reachable from root go to rchset with mark 1, the eliminated supernodes passed
  // through go to nbrhd with mark -1. Nodes with a nonzero mark on entry are ignored, and the
  // caller has to clear the marks.
  nhdsze = 0;
  rchsze = 0;
  const i64 istrt = xadj(root);
  const i64 istop = xadj(root + 1) - 1;
  for (i64 i = istrt; i <= istop; ++i) {
    wint nabor = adjncy(i);
    if (nabor == 0) return;
    if (marker(nabor) != 0) continue;
    if (deg(nabor) >= 0) {
      ++rchsze;
      rchset(rchsze) = nabor;
      marker(nabor) = 1;
      continue;
    }
    // An eliminated supernode: the nodes reachable through it.
    marker(nabor) = -1;
    ++nhdsze;
    nbrhd(nhdsze) = nabor;
    for (;;) {
      const i64 jstrt = xadj(nabor);
      const i64 jstop = xadj(nabor + 1) - 1;
      bool relink = false;
      for (i64 j = jstrt; j <= jstop; ++j) {
        const wint node = adjncy(j);
        // nabor is reused as the link: after a negative entry the outer loop continues in that
        // node's storage.
        nabor = -node;
        if (node < 0) {
          relink = true;
          break;
        }
        if (node == 0) break;
        if (marker(node) != 0) continue;
        ++rchsze;
        rchset(rchsze) = node;
        marker(node) = 1;
      }
      if (!relink) break;
    }
  }
}

// Stores the reachable set as the list of root, spilling into the storage of the absorbed
// supernodes in nbrhd. It needs at least one reachable node, and the marks of -1 that qmdrch left
// on those supernodes.
void qmdqt(wint root, IA xadj, IA adjncy, IA marker, wint rchsze, IA rchset, IA nbrhd) {
  wint irch = 0, inhd = 0;
  wint node = root;
  i64 jlast = 0;
  for (;;) {
    const i64 jstrt = xadj(node);
    // Stops one short of the end, so each segment keeps its last slot for a link or the final
    // zero.
    const i64 jstop = xadj(node + 1) - 2;
    bool full = false;
    for (i64 j = jstrt; j <= jstop; ++j) {
      ++irch;
      adjncy(j) = rchset(irch);
      if (irch >= rchsze) {
        jlast = j;
        full = true;
        break;
      }
    }
    if (full) break;
    // Link to further space from the neighbourhood set.
    const wint link = adjncy(jstop + 1);
    node = -link;
    // An existing link is followed first; only when the chain ends is the next absorbed supernode
    // attached.
    if (link < 0) continue;
    ++inhd;
    node = nbrhd(inhd);
    adjncy(jstop + 1) = -node;
  }
  adjncy(jlast + 1) = 0;
  for (wint k = 1; k <= rchsze; ++k) {
    const wint rnode = rchset(k);
    // Merged nodes are represented by another node and need no change. For the others, one
    // reference to an absorbed supernode is replaced by root; further ones keep their negative
    // marks and are skipped by qmdrch.
    if (marker(rnode) < 0) continue;
    const i64 jstrt = xadj(rnode);
    const i64 jstop = xadj(rnode + 1) - 1;
    for (i64 j = jstrt; j <= jstop; ++j) {
      const wint nabor = adjncy(j);
      if (nabor <= 0 || marker(nabor) >= 0) continue;
      adjncy(j) = root;
      break;
    }
  }
}

// Looks for indistinguishable nodes through each supernode of nbrhd in turn. On entry the nodes
// being updated carry mark 1; for each supernode, mark 0 nodes are gathered in rchset as outside
// nodes and mark 1 nodes in ovrlp as candidates.
void qmdmrg(IA xadj, IA adjncy, IA deg, IA qsize, IA qlink, IA marker, wint deg0, wint nhdsze,
            IA nbrhd, IA rchset, IA ovrlp) {
  if (nhdsze <= 0) return;
  // The supernodes must start unmarked so that, while one is examined, a neighbour among the
  // others counts as lying outside.
  for (wint inhd = 1; inhd <= nhdsze; ++inhd) marker(nbrhd(inhd)) = 0;
  for (wint inhd = 1; inhd <= nhdsze; ++inhd) {
    wint root = nbrhd(inhd);
    marker(root) = -1;
    wint rchsze = 0, novrlp = 0, deg1 = 0;
    for (;;) {
      const i64 jstrt = xadj(root);
      const i64 jstop = xadj(root + 1) - 1;
      bool relink = false;
      for (i64 j = jstrt; j <= jstop; ++j) {
        const wint nabor = adjncy(j);
        root = -nabor;
        if (nabor < 0) {
          relink = true;
          break;
        }
        if (nabor == 0) break;
        const wint mark = marker(nabor);
        if (mark < 0) continue;
        if (mark == 0) {
          ++rchsze;
          rchset(rchsze) = nabor;
          deg1 += qsize(nabor);
          marker(nabor) = 1;
        } else if (mark == 1) {
          ++novrlp;
          ovrlp(novrlp) = nabor;
          marker(nabor) = 2;
        }
      }
      if (!relink) break;
    }
    // Nodes of the overlap whose neighbours all lie in the sets merge.
    wint head = 0, mrgsze = 0;
    for (wint iov = 1; iov <= novrlp; ++iov) {
      const wint node = ovrlp(iov);
      const i64 jstrt = xadj(node);
      const i64 jstop = xadj(node + 1) - 1;
      bool outside = false;
      for (i64 j = jstrt; j <= jstop; ++j) {
        const wint nabor = adjncy(j);
        if (nabor <= 0) break;
        if (marker(nabor) != 0) continue;
        // Back to mark 1, so the node can be tried again with the next supernode.
        marker(node) = 1;
        outside = true;
        break;
      }
      if (outside) continue;
      mrgsze += qsize(node);
      marker(node) = -1;
      // The chain of nodes merged earlier is kept: its tail is linked to the present head, and
      // this node becomes the new head.
      wint lnode = node;
      while (qlink(lnode) > 0) lnode = qlink(lnode);
      qlink(lnode) = head;
      head = node;
    }
    if (head > 0) {
      qsize(head) = mrgsze;
      // The degree counts all other nodes of the combined set, including those of its own
      // supernode: weights 6 and 2 give 7. Mark 2 tells qmdupd that this degree is final.
      deg(head) = deg0 + deg1 - 1;
      marker(head) = 2;
    }
    marker(nbrhd(inhd)) = 0;
    for (wint irch = 1; irch <= rchsze; ++irch) marker(rchset(irch)) = 0;
  }
}

// Updates the degrees of the nodes in list, which carry mark 1 on entry. Merging comes first, so
// that merged nodes need no degree search of their own.
void qmdupd(IA xadj, IA adjncy, wint nlist, IA list, IA deg, IA qsize, IA qlink, IA marker,
            IA rchset, IA nbrhd) {
  if (nlist <= 0) return;
  wint deg0 = 0, nhdsze = 0;
  for (wint il = 1; il <= nlist; ++il) {
    const wint node = list(il);
    deg0 += qsize(node);
    const i64 jstrt = xadj(node);
    const i64 jstop = xadj(node + 1) - 1;
    for (i64 j = jstrt; j <= jstop; ++j) {
      const wint nabor = adjncy(j);
      if (nabor <= 0) break;
      // Only eliminated supernodes not yet marked are gathered; those absorbed by the current node
      // still carry -1 from qmdrch and are passed over.
      if (marker(nabor) != 0 || deg(nabor) >= 0) continue;
      marker(nabor) = -1;
      ++nhdsze;
      nbrhd(nhdsze) = nabor;
    }
  }
  if (nhdsze > 0)
    qmdmrg(xadj, adjncy, deg, qsize, qlink, marker, deg0, nhdsze, nbrhd, rchset,
           IA(nbrhd.at(nhdsze + 1)));
  for (wint il = 1; il <= nlist; ++il) {
    const wint node = list(il);
    const wint mark = marker(node);
    // Mark 2 means qmdmrg has already set the degree, a negative mark that the node was merged
    // into another.
    if (mark > 1 || mark < 0) continue;
    marker(node) = 2;
    wint rchsze = 0, nsze = 0;
    qmdrch(node, xadj, adjncy, deg, marker, rchsze, rchset, nsze, nbrhd);
    // The nodes of list are marked and therefore missing from the new reachable set, so their
    // weight deg0 is added here. The node itself is included and taken off again by the - 1.
    wint deg1 = deg0;
    for (wint irch = 1; irch <= rchsze; ++irch) {
      const wint inode = rchset(irch);
      deg1 += qsize(inode);
      marker(inode) = 0;
    }
    deg(node) = deg1 - 1;
    for (wint inhd = 1; inhd <= nsze; ++inhd) marker(nbrhd(inhd)) = 0;
  }
}

// Nodes are taken by a threshold search over perm, whose first num positions hold the numbered
// nodes. Each one is turned into a quotient node by qmdrch, qmdupd and qmdqt, in that order.
void genqmd(i64 n, IA xadj, IA adjncy, IA perm, IA invp, IA deg, IA marker, IA rchset,
            IA nbrhd, IA qsize, IA qlink, i64& nsub) {
  wint mindeg = static_cast<wint>(n);
  nsub = 0;
  for (i64 node = 1; node <= n; ++node) {
    perm(node) = static_cast<wint>(node);
    invp(node) = static_cast<wint>(node);
    marker(node) = 0;
    qsize(node) = 1;
    qlink(node) = 0;
    const wint ndeg = xadj(node + 1) - xadj(node);
    deg(node) = ndeg;
    if (ndeg < mindeg) mindeg = ndeg;
  }
  i64 num = 0;
  i64 search = 1;
  wint thresh = mindeg;
  // From here mindeg collects the smallest degree rejected by the scan, which becomes the next
  // threshold.
  mindeg = static_cast<wint>(n);
  while (num < n) {
    // Threshold search for a node of minimum degree.
    if (num + 1 > search) search = num + 1;
    wint node = 0;
    i64 j = search;
    for (; j <= n; ++j) {
      const wint cand = perm(j);
      if (marker(cand) < 0) continue;
      const wint ndeg = deg(cand);
      if (ndeg <= thresh) {
        node = cand;
        break;
      }
      if (ndeg < mindeg) mindeg = ndeg;
    }
    // For example, with threshold 2 and remaining degrees 3 and 4 the scan finds nothing, mindeg
    // is 3, and the next scan accepts degree 3.
    if (node == 0) {  // restart the search with the smallest degree seen
      search = 1;
      thresh = mindeg;
      mindeg = static_cast<wint>(n);
      continue;
    }
    search = j;
    nsub += deg(node);
    marker(node) = 1;
    wint rchsze = 0, nhdsze = 0;
    qmdrch(node, xadj, adjncy, deg, marker, rchsze, rchset, nhdsze, nbrhd);
    // Number the node and the nodes indistinguishable from it.
    wint nxnode = node;
    do {
      ++num;
      // Swapping positions keeps perm and invp inverse to each other: if nxnode stands at position
      // 5 and num is 2, the node from position 2 moves to 5.
      const wint np = invp(nxnode);
      const wint ip = perm(num);
      perm(np) = ip;
      invp(ip) = np;
      perm(num) = nxnode;
      invp(nxnode) = static_cast<wint>(num);
      deg(nxnode) = -1;
      nxnode = qlink(nxnode);
    } while (nxnode > 0);
    if (rchsze <= 0) continue;
    // The unused tails of rchset and nbrhd serve as work space, so the sets of the current node
    // survive for qmdqt.
    qmdupd(xadj, adjncy, rchsze, rchset, deg, qsize, qlink, marker, IA(rchset.at(rchsze + 1)),
           IA(nbrhd.at(nhdsze + 1)));
    marker(node) = 0;
    for (wint irch = 1; irch <= rchsze; ++irch) {
      const wint inode = rchset(irch);
      if (marker(inode) < 0) continue;
      marker(inode) = 0;
      const wint ndeg = deg(inode);
      if (ndeg < mindeg) mindeg = ndeg;
      if (ndeg > thresh) continue;
      // The old threshold is kept as a candidate because nodes of that degree may remain. With
      // threshold 4 and a new degree of 3, thresh becomes 3, mindeg 4, and the search jumps to
      // this node.
      mindeg = thresh;
      thresh = ndeg;
      search = invp(inode);
    }
    // This must follow the degree update, which still walks the old lists. Without absorbed
    // supernodes the node's own list already describes its reachable set.
    if (nhdsze > 0) qmdqt(node, xadj, adjncy, marker, rchsze, rchset, nbrhd);
  }
}

// ------------------------------------------------------------------ smbfct

void smbfct(i64 n, IA xadj, IA adjncy, IA perm, IA invp, IA xlnz, i64& nzfactor, IA xnzsub,
            IA nzsub, i64& nsub, IA rchlnk, IA mrglnk, IA marker, int& flag) {
  constexpr i64 kMax = std::numeric_limits<wint>::max();
  // On entry nsub is the capacity of nzsub; on success it returns the number of subscripts used.
  const i64 maxsub = nsub;
  if (n < 1) {  // nothing to factor
    xlnz(1) = 1;
    xnzsub(1) = 0;
    nzfactor = 0;
    nsub = 0;
    flag = 0;
    return;
  }
  // nzbeg to nzend delimit the run of subscripts stored last, the only one whose tail later
  // columns are compared with.
  i64 nzbeg = 1, nzend = 0;
  xlnz(1) = 1;
  for (i64 k = 1; k <= n; ++k) {
    mrglnk(k) = 0;
    marker(k) = 0;
  }
  const wint np1 = static_cast<wint>(n + 1);
  std::vector<wint> rows;
  for (wint k = 1; k <= n; ++k) {
    i64 knz = 0;
    // mrglnk(k) heads the chain of earlier columns whose first off-diagonal row is k; their
    // structures flow into column k.
    const wint mrgk = mrglnk(k);
    bool mrkflg = false;
    marker(k) = k;
    if (mrgk != 0) marker(k) = marker(mrgk);
    xnzsub(k) = static_cast<wint>(nzend);
    const wint node = perm(k);
    i64 jstrt = xadj(node);
    i64 jstop = xadj(node + 1) - 1;
    if (jstrt <= jstop) {
      // Rows of column k of the reordered matrix, linked in ascending order.
      // They are sorted first and linked in one pass: inserting them one by
      // one into the list costs the square of the column's length, which
      // is ruinous for the dense columns of a genomic block.
      rows.clear();
      for (i64 j = jstrt; j <= jstop; ++j) {
        const wint nabor = invp(adjncy(j));
        if (nabor > k) rows.push_back(nabor);
      }
      std::sort(rows.begin(), rows.end());
      rows.erase(std::unique(rows.begin(), rows.end()), rows.end());  // elements stored twice
      wint last = k;
      for (const wint nabor : rows) {
        rchlnk(last) = nabor;
        last = nabor;
        // A row with a different mark is not known to belong to the merged column's structure,
        // which rules out the shortcut below.
        if (marker(nabor) != marker(k)) mrkflg = true;
      }
      rchlnk(last) = np1;
      knz = static_cast<i64>(rows.size());
      bool stored = false;
      if (!mrkflg && mrgk != 0 && mrglnk(mrgk) == 0) {
        // Mass elimination: the structure is that of the one merged column
        // without its first row.
        xnzsub(k) = xnzsub(mrgk) + 1;
        knz = static_cast<i64>(xlnz(mrgk + 1)) - (xlnz(mrgk) + 1);
        stored = true;
      }
      if (!stored) {
        i64 lmax = 0;
        wint i = k;
        for (;;) {
          i = mrglnk(i);
          if (i == 0) break;
          const i64 inz = static_cast<i64>(xlnz(i + 1)) - (xlnz(i) + 1);
          const i64 sstrt = static_cast<i64>(xnzsub(i)) + 1;
          const i64 sstop = static_cast<i64>(xnzsub(i)) + inz;
          if (inz > lmax) {
            // The longest contribution is noted as a provisional location, valid if it turns out
            // to cover the whole column.
            lmax = inz;
            xnzsub(k) = static_cast<wint>(sstrt);
          }
          wint rchm = k;
          for (i64 j = sstrt; j <= sstop; ++j) {
            const wint nabor = nzsub(j);
            wint m;
            // Both sequences ascend, so one sweep through the list suffices for each merged
            // column. The end mark n + 1 exceeds every row and stops the search.
            do {
              m = rchm;
              rchm = rchlnk(m);
            } while (rchm < nabor);
            if (rchm == nabor) continue;
            ++knz;
            rchlnk(m) = nabor;
            rchlnk(nabor) = rchm;
            rchm = nabor;
          }
        }
        // Every contribution is a subset of the union, so equal counts mean equal sets, and the
        // location noted above can be shared.
        if (knz != lmax) {
          // Does the tail of the run stored last match the head of column k?
          bool reuse = false;
          if (nzbeg <= nzend) {
            wint r = rchlnk(k);
            i64 js = nzbeg;
            for (; js <= nzend; ++js) {
              if (nzsub(js) < r) continue;
              break;
            }
            if (js <= nzend && nzsub(js) == r) {
              xnzsub(k) = static_cast<wint>(js);
              bool mismatch = false;
              for (i64 j = js; j <= nzend; ++j) {
                if (nzsub(j) != r) {
                  mismatch = true;
                  break;
                }
                r = rchlnk(r);
                if (r > n) {
                  reuse = true;
                  break;
                }
              }
              // The run ended before the column did. With stored rows 5, 7, 9 and a column 7, 9,
              // 12, writing restarts at the 7 and leaves 5, 7, 9, 12; earlier columns still read
              // the same values.
              if (!reuse && !mismatch) nzend = js - 1;  // extend the run in place
            }
          }
          if (!reuse) {
            nzbeg = nzend + 1;
            nzend += knz;
            if (nzend > maxsub) {
              flag = 1;
              return;
            }
            wint r = k;
            for (i64 j = nzbeg; j <= nzend; ++j) {
              r = rchlnk(r);
              nzsub(j) = r;
              // Marking the rows with k lets a later column recognize that its rows are contained
              // in this structure.
              marker(r) = k;
            }
            xnzsub(k) = static_cast<wint>(nzbeg);
            marker(k) = k;
          }
        }
      }
      // A column with a single off-diagonal row contributes nothing beyond that row, so it is not
      // linked.
      if (knz > 1) {
        // Column k takes part in the column of its first off-diagonal row.
        const wint first = nzsub(xnzsub(k));
        mrglnk(k) = mrglnk(first);
        mrglnk(first) = k;
      }
    }
    // The sum is formed in 64 bits and checked before it is narrowed to the index type.
    const i64 next = static_cast<i64>(xlnz(k)) + knz;
    if (next > kMax) {
      flag = 2;
      return;
    }
    xlnz(k + 1) = static_cast<wint>(next);
  }
  // The last column has no off-diagonal rows, so its start already gives the total. No column is
  // linked to it either, which leaves xnzsub(n) at the end of the stored subscripts.
  nzfactor = static_cast<i64>(xlnz(n)) - 1;
  nsub = xnzsub(n);
  xnzsub(n + 1) = xnzsub(n);
  flag = 0;
}

// ------------------------------------------------------------------ conversions

void rowtocol(IA ia, IA ja, DA a, IA jc, IA ic, DA ac, IA counts, i64 n) {
  // Transposes by counting: column lengths, then starts, then filling. Rows are visited in
  // ascending order, so the row indices of each column ascend too. The column indices must lie in
  // 1..n, as nothing is checked here.
  for (i64 j = 1; j <= n; ++j) counts(j) = 0;
  for (i64 i = 1; i <= n; ++i)
    for (i64 p = ia(i); p < ia(i + 1); ++p) ++counts(ja(p));
  jc(1) = 1;
  for (i64 j = 1; j <= n; ++j) jc(j + 1) = jc(j) + counts(j);
  for (i64 j = 1; j <= n; ++j) counts(j) = 0;
  for (i64 i = 1; i <= n; ++i)
    for (i64 p = ia(i); p < ia(i + 1); ++p) {
      const wint j = ja(p);
      const i64 q = static_cast<i64>(jc(j)) + counts(j);
      ic(q) = static_cast<wint>(i);
      ac(q) = a(p);
      ++counts(j);
    }
}

// The same counting transpose for a factor with compressed subscripts: values are addressed by p,
// their subscripts by s, which starts at xnzsub(i) and advances in step because several rows may
// share one stretch of nzsub.
void rowtocolu(IA xlnz, IA nzsub, IA xnzsub, DA lnz, IA ir, IA jr, DA ar, IA counts, i64 n) {
  for (i64 r = 1; r <= n; ++r) counts(r) = 0;
  for (i64 i = 1; i <= n; ++i) {
    i64 s = xnzsub(i);
    for (i64 p = xlnz(i); p < xlnz(i + 1); ++p, ++s) ++counts(nzsub(s));
  }
  ir(1) = 1;
  for (i64 r = 1; r <= n; ++r) ir(r + 1) = ir(r) + counts(r);
  for (i64 r = 1; r <= n; ++r) counts(r) = 0;
  for (i64 i = 1; i <= n; ++i) {
    i64 s = xnzsub(i);
    for (i64 p = xlnz(i); p < xlnz(i + 1); ++p, ++s) {
      const wint r = nzsub(s);
      const i64 q = static_cast<i64>(ir(r)) + counts(r);
      jr(q) = static_cast<wint>(i);
      ar(q) = lnz(p);
      ++counts(r);
    }
  }
}

// Regroups the stored elements of (ia, ja, a) so that every element lies in
// the row of its end point that comes first by `key`, keeping the relative
// order of the elements of each row: a counting sort followed by moves
// along the cycles of the destinations, in place.
template <class Key>
static void regroup(i64 n, Key key, IA ia, IA ja, DA a, IA counts, IA dest) {
  for (i64 k = 1; k <= n; ++k) counts(k) = 0;
  for (i64 i = 1; i <= n; ++i)
    for (i64 p = ia(i); p < ia(i + 1); ++p) {
      const wint j = ja(p);
      wint owner = static_cast<wint>(i);
      // Only a strictly smaller key moves the element, so diagonal elements and ties stay in their
      // row. The end points change places while the value is kept, as suits a symmetric matrix.
      if (key(j) < key(static_cast<wint>(i))) {
        ja(p) = static_cast<wint>(i);
        owner = j;
      }
      dest(p) = owner;
      ++counts(owner);
    }
  // The old row bounds can be overwritten only now that every owner is recorded in dest. counts
  // then holds the position just behind each row.
  for (i64 k = 1; k <= n; ++k) {
    ia(k + 1) = ia(k) + counts(k);
    counts(k) = ia(k + 1);
  }
  // Going backwards while counting down preserves the order within a row: if row 2 occupies 4 to
  // 6, its last element gets 6 and the one before it 5.
  for (i64 p = static_cast<i64>(ia(n + 1)) - 1; p >= ia(1); --p) {
    const wint owner = dest(p);
    --counts(owner);
    dest(p) = counts(owner);
  }
  for (i64 p = ia(1); p < ia(n + 1); ++p) {
    // Each swap brings one element to its final place, so the total number of swaps stays below
    // the number of elements.
    while (dest(p) != p) {
      const i64 q = dest(p);
      std::swap(ja(p), ja(q));
      std::swap(a(p), a(q));
      std::swap(dest(p), dest(q));
    }
  }
}

// With key giving positions in an ordering, each element ends in the row of the end point that
// comes first there, which is the upper triangle of the reordered matrix in the original
// numbering.
void pperm(i64 n, IA key, IA ia, IA ja, DA a, IA counts, IA dest) {
  regroup(n, [key](wint j) { return key(j); }, ia, ja, a, counts, dest);
}

// With the node number itself as key, every element ends with its column index not below its row
// index.
void regroup_by_number(i64 n, IA ia, IA ja, DA a, IA counts, IA dest) {
  regroup(n, [](wint j) { return j; }, ia, ja, a, counts, dest);
}

}  // namespace wexlor
