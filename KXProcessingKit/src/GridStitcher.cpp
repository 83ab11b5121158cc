/*
 * Works out where the tiles of a grid scan lie in one picture, from their stage positions and the
 * pixels that neighbours share. Tiles are loaded one at a time in row and column order, so the
 * strip of a pair's first tile is waiting when its second arrives to be correlated with it.
 * Offsets that correlate well enough become the edges of a graph, whose connected groups are
 * solved by least squares while the worst disagreeing edge is dropped, round after round. Groups
 * not tied to the largest one are placed by its mean departure from the stage, and the result is
 * moved so that its smallest coordinates are 0.
 */
#include <KXProcessingKit/GridStitcher.h>

#include "LuminanceGrid.h"
#include "PhaseCorrelation.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <optional>

namespace KXProcessingKit {

namespace {

/// A measured or expected offset between two tiles: tile `later`'s position less tile `earlier`'s.
struct Overlap {
	std::size_t earlier = 0, later = 0;
	/// The stage's offset, rounded, and the overlap's rectangle in each tile.
	int nominalX = 0, nominalY = 0;
	// Both rectangles have the same size, which lets their strips be correlated pixel for pixel.
	ImageView::Region inEarlier, inLater;
	// The measured offset, in pixels: the rounded stage offset plus the correction found by
	// correlation.
	double x = 0, y = 0;
	double correlation = -1;
	// Whether the offset takes part in the solution. It is set by the correlation threshold and
	// may be cleared later when the offset contradicts the others.
	bool kept = false;
};

std::string tileName(const GridStitcher::Tile &tile)
{
	return "(row " + std::to_string(tile.row) + ", column " + std::to_string(tile.column) + ")";
}

// Copies a rectangle out of the grid into rows without gaps. The rectangle is in the grid's own
// cells, so it matches picture pixels because the grid is made with factor 1, and it must lie
// inside the grid.
std::vector<float> strip(const LuminanceGrid &tile, const ImageView::Region &region)
{
	std::vector<float> out(static_cast<std::size_t>(region.width) * static_cast<std::size_t>(region.height));
	for (int y = 0; y < region.height; ++y)
		std::copy_n(tile.values.data() + static_cast<std::ptrdiff_t>(region.y + y) * tile.width + region.x, region.width,
			    out.data() + static_cast<std::ptrdiff_t>(y) * region.width);
	return out;
}

/// Least squares of p[later] − p[earlier] = measure over the kept overlaps, one coordinate, by
/// conjugate gradients on the graph's Laplacian with `anchor` held at 0; tiles outside the
/// anchor's component are left alone.
void solveComponent(const std::vector<Overlap> &overlaps, const std::vector<std::size_t> &members, std::size_t anchor, bool alongX,
		    std::vector<double> &positions)
{
	const std::size_t n = positions.size();
	// Testing one end of a kept overlap is enough below: a kept overlap joins its two tiles, so
	// both are in the same component.
	std::vector<bool> inside(n, false);
	for (std::size_t m : members)
		inside[m] = true;
	// b = Σ over overlaps of ±measure; A x = Laplacian x.
	auto applyLaplacian = [&](const std::vector<double> &v, std::vector<double> &out) {
		std::fill(out.begin(), out.end(), 0);
		for (const Overlap &o : overlaps)
			if (o.kept && inside[o.earlier]) {
				const double difference = v[o.later] - v[o.earlier];
				out[o.later] += difference;
				out[o.earlier] -= difference;
			}
		// Offsets fix positions only up to a common shift, so the Laplacian alone is singular.
		// Zeroing the anchor's entry here and in b keeps it zero in r, p and x, which pins the
		// anchor at 0.
		out[anchor] = 0;
	};
	std::vector<double> b(n, 0), x(n, 0), r(n), p(n), ap(n);
	for (const Overlap &o : overlaps)
		if (o.kept && inside[o.earlier]) {
			const double measure = alongX ? o.x : o.y;
			b[o.later] += measure;
			b[o.earlier] -= measure;
		}
	b[anchor] = 0;
	for (std::size_t i = 0; i < n; ++i)
		if (!inside[i])
			b[i] = 0;
	r = b;
	p = r;
	double rr = std::inner_product(r.begin(), r.end(), r.begin(), 0.0);
	// rr is a squared length, so 1e-20 asks for a residual 1e-10 of the starting one, or 1e-10
	// outright when that is below 1. If all measures are 0 the loop is not entered and the members
	// get position 0.
	const double tolerance = 1e-20 * std::max(1.0, rr);
	// In exact arithmetic conjugate gradients need no more steps than there are unknowns; the
	// surplus allows for rounding, and the limit guarantees an end.
	for (std::size_t iteration = 0; iteration < 4 * members.size() + 16 && rr > tolerance; ++iteration) {
		applyLaplacian(p, ap);
		const double pap = std::inner_product(p.begin(), p.end(), ap.begin(), 0.0);
		// No usable direction is left; going on would divide by zero or step the wrong way.
		if (pap <= 0)
			break;
		const double alpha = rr / pap;
		for (std::size_t i = 0; i < n; ++i) {
			x[i] += alpha * p[i];
			r[i] -= alpha * ap[i];
		}
		const double next = std::inner_product(r.begin(), r.end(), r.begin(), 0.0);
		// Needs the old rr, so rr is replaced only after this loop.
		for (std::size_t i = 0; i < n; ++i)
			p[i] = r[i] + next / rr * p[i];
		rr = next;
	}
	for (std::size_t m : members)
		positions[m] = x[m];
}

/// The connected components of the kept overlaps, largest first.
std::vector<std::vector<std::size_t>> components(const std::vector<Overlap> &overlaps, std::size_t n)
{
	// Union-find: every tile starts as its own root, and a tile without a kept overlap stays a
	// group of one.
	std::vector<std::size_t> parent(n);
	std::iota(parent.begin(), parent.end(), 0);
	auto find = [&](std::size_t i) {
		// Each step also points the tile at its grandparent, which shortens the path for later
		// searches.
		while (parent[i] != i)
			i = parent[i] = parent[parent[i]];
		return i;
	};
	for (const Overlap &o : overlaps)
		if (o.kept)
			parent[find(o.earlier)] = find(o.later);
	std::map<std::size_t, std::vector<std::size_t>> groups;
	// Indices go in ascending, so a group's front, which serves as its anchor, is its lowest tile
	// index.
	for (std::size_t i = 0; i < n; ++i)
		groups[find(i)].push_back(i);
	std::vector<std::vector<std::size_t>> result;
	for (auto &[root, members] : groups)
		result.push_back(std::move(members));
	std::stable_sort(result.begin(), result.end(), [](const auto &a, const auto &b) { return a.size() > b.size(); });
	return result;
}

} // namespace

/// Any thread.
ImageView Picture::view() const
{
	return { pixels.data(), width, height, static_cast<std::ptrdiff_t>(width) * ImageView::bytesPerPixel(format), format };
}

GridStitcher::GridStitcher() : GridStitcher(Options{}) {}

GridStitcher::GridStitcher(Options options) : options_(options) {}

/// Any thread; runs on the calling thread.
KXBase::Result<GridStitcher::Layout, std::string> GridStitcher::solve(const std::vector<Tile> &tiles, int tileWidth, int tileHeight,
								      const Loader &load, const Progress &progress) const
{
	if (tiles.size() < 2)
		return KXBase::Failure("a grid of " + std::to_string(tiles.size()) + " tile" + (tiles.size() == 1 ? "" : "s") +
				       " cannot be stitched: it needs two at least");
	if (tileWidth < 16 || tileHeight < 16)
		return KXBase::Failure("tiles of " + std::to_string(tileWidth) + "x" + std::to_string(tileHeight) + " are too small to stitch");
	// Written as negated comparisons so that NaN is refused too. An infinite value would make the
	// conversion of the search bound to int undefined.
	if (!(options_.repeatability >= 0) || !(options_.backlash >= 0) || !std::isfinite(options_.repeatability + options_.backlash))
		return KXBase::Failure(std::string("the stage's repeatability and backlash must be finite and not negative"));
	// Sorted by row, then column. This order decides which tile of a pair is the earlier one and
	// in which order tiles are loaded.
	std::map<std::pair<int, int>, std::size_t> byPlace;
	for (std::size_t i = 0; i < tiles.size(); ++i) {
		if (!std::isfinite(tiles[i].x) || !std::isfinite(tiles[i].y))
			return KXBase::Failure("tile " + tileName(tiles[i]) + " has no stage position");
		if (!byPlace.emplace(std::pair(tiles[i].row, tiles[i].column), i).second)
			return KXBase::Failure("two tiles at " + tileName(tiles[i]));
	}

	// Two tiles' offset errs by each one's repeatability and by the backlash at most; the
	// search goes to three standard deviations of their difference beyond the backlash.
	const int bound = static_cast<int>(std::ceil(3 * std::sqrt(2.0) * options_.repeatability + options_.backlash)) + 2;
	std::vector<Overlap> overlaps;
	// Looking only right and down meets each pair once, and the neighbour found comes after this
	// tile in the map's order.
	for (const auto &[place, earlier] : byPlace)
		for (auto [dr, dc] : { std::pair(0, 1), std::pair(1, 0) }) {
			const auto neighbour = byPlace.find({ place.first + dr, place.second + dc });
			if (neighbour == byPlace.end())
				continue;
			Overlap o;
			o.earlier = earlier;
			o.later = neighbour->second;
			o.nominalX = static_cast<int>(std::lround(tiles[o.later].x - tiles[o.earlier].x));
			o.nominalY = static_cast<int>(std::lround(tiles[o.later].y - tiles[o.earlier].y));
			const int width = tileWidth - std::abs(o.nominalX), height = tileHeight - std::abs(o.nominalY);
			// Leaves common picture even at the largest shift. With repeatability 2 and backlash
			// 3, the bound is ceil(8.49 + 3) + 2 = 14 and the overlap must be at least 36 pixels
			// across.
			const int needed = 2 * bound + 8;
			if (width <= 0 || height <= 0)
				return KXBase::Failure("tiles " + tileName(tiles[o.earlier]) + " and " + tileName(tiles[o.later]) +
						       " do not overlap at their stage positions");
			if (std::min(width, height) < needed)
				return KXBase::Failure("tiles " + tileName(tiles[o.earlier]) + " and " + tileName(tiles[o.later]) + " overlap by " +
						       std::to_string(std::min(width, height)) + " pixels at their stage positions, less than the " +
						       std::to_string(needed) + " that a stage error of ±" + std::to_string(bound) +
						       " pixels needs");
			// For tiles 1000 wide and a nominal offset of (900, -20), the shared part starts at
			// (900, 0) in the earlier tile and at (0, 20) in the later one, and is 100 wide.
			o.inEarlier = { std::max(0, o.nominalX), std::max(0, o.nominalY), width, height };
			o.inLater = { std::max(0, -o.nominalX), std::max(0, -o.nominalY), width, height };
			overlaps.push_back(o);
		}
	if (overlaps.empty())
		return KXBase::Failure(std::string("no two tiles are neighbours in the grid"));

	// Tiles in the grid's order, so that each one's earlier neighbours are loaded before it and
	// only their strips toward it need be kept.
	std::vector<std::size_t> order;
	for (const auto &[place, index] : byPlace)
		order.push_back(index);
	std::map<std::size_t, std::vector<float>> pendingStrips; // by overlap
	std::vector<std::vector<std::size_t>> asEarlier(tiles.size()), asLater(tiles.size());
	for (std::size_t k = 0; k < overlaps.size(); ++k) {
		asEarlier[overlaps[k].earlier].push_back(k);
		asLater[overlaps[k].later].push_back(k);
	}
	Layout layout;
	layout.tileWidth = tileWidth;
	layout.tileHeight = tileHeight;
	for (std::size_t done = 0; done < order.size(); ++done) {
		const std::size_t index = order[done];
		auto picture = load(index);
		if (!picture)
			return KXBase::Failure("tile " + tileName(tiles[index]) + ": " + picture.error());
		const ImageView view = picture->view();
		if (auto valid = view.validity(); !valid)
			return KXBase::Failure("tile " + tileName(tiles[index]) + ": " + valid.error());
		if (view.width != tileWidth || view.height != tileHeight)
			return KXBase::Failure("tile " + tileName(tiles[index]) + " is " + std::to_string(view.width) + "x" +
					       std::to_string(view.height) + ", the grid's tiles " + std::to_string(tileWidth) + "x" +
					       std::to_string(tileHeight));
		const LuminanceGrid luminance(view, { 0, 0, tileWidth, tileHeight }, 1);
		for (std::size_t k : asLater[index]) {
			Overlap &o = overlaps[k];
			// Present because the earlier tile has already been through this loop. Extracting it
			// hands over the strip, which is freed at the end of this pass.
			const auto fixed = pendingStrips.extract(k);
			const std::vector<float> moving = strip(luminance, o.inLater);
			const int maximumShift = std::min({ bound, o.inLater.width / 2 - 1, o.inLater.height / 2 - 1 });
			const Translation t = correlatePlanes(fixed.mapped(), moving, o.inLater.width, o.inLater.height, maximumShift);
			o.x = o.nominalX + t.x;
			o.y = o.nominalY + t.y;
			o.correlation = t.correlation;
			// A poor match stays in the list but has no say in the solution. It still counts as
			// measured.
			o.kept = t.correlation >= options_.minimumCorrelation;
			++layout.overlapsMeasured;
		}
		for (std::size_t k : asEarlier[index])
			pendingStrips[k] = strip(luminance, overlaps[k].inEarlier);
		if (progress && !progress(done + 1, order.size()))
			return KXBase::Failure(std::string("cancelled"));
	}

	// Solve; an overlap that disagrees with the rest by more than a pixel and a half passed the
	// gate on a false peak: drop the worst, solve again.
	std::vector<double> xs(tiles.size()), ys(tiles.size());
	std::vector<std::vector<std::size_t>> groups;
	// Each further round has one overlap fewer, so the loop ends. The groups are found afresh
	// because a dropped overlap may have split one.
	for (;;) {
		groups = components(overlaps, tiles.size());
		for (const auto &members : groups)
			if (members.size() > 1) {
				solveComponent(overlaps, members, members.front(), true, xs);
				solveComponent(overlaps, members, members.front(), false, ys);
			}
		Overlap *worst = nullptr;
		double worstResidual = 1.5;
		// Only overlaps that close a loop can disagree; a chain fits exactly. In a square of four
		// tiles, a closing error of 5 pixels spreads to 1.25 per overlap and passes, while 8 gives
		// 2 each and one overlap is dropped.
		for (Overlap &o : overlaps)
			if (o.kept) {
				const double residual = std::hypot(xs[o.later] - xs[o.earlier] - o.x, ys[o.later] - ys[o.earlier] - o.y);
				if (residual > worstResidual) {
					worstResidual = residual;
					worst = &o;
				}
			}
		if (!worst)
			break;
		worst->kept = false;
	}

	// The stage model, in the gauge of the largest registered group: the mean offset from the
	// stage positions of each row, and of the rows travelled the same way (alternate rows of a
	// snake scan), which carries the backlash.
	const auto &main = groups.front();
	std::map<int, std::pair<double, double>> rowSums;
	std::map<int, int> rowCounts;
	std::pair<double, double> paritySums[2]{};
	int parityCounts[2]{};
	// If not even the largest group has two tiles, the sums stay empty, the model's offset is 0
	// and tiles keep their stage positions.
	if (main.size() > 1)
		for (std::size_t m : main) {
			const double ox = xs[m] - tiles[m].x, oy = ys[m] - tiles[m].y;
			auto &sum = rowSums[tiles[m].row];
			sum.first += ox;
			sum.second += oy;
			++rowCounts[tiles[m].row];
			const int parity = tiles[m].row & 1;
			paritySums[parity].first += ox;
			paritySums[parity].second += oy;
			++parityCounts[parity];
		}
	// Falls back from the row's own mean to that of rows of the same parity, then of the other
	// parity, then to no offset.
	auto modelOffset = [&](int row) -> std::pair<double, double> {
		if (const auto count = rowCounts.find(row); count != rowCounts.end())
			return { rowSums[row].first / count->second, rowSums[row].second / count->second };
		const int parity = row & 1;
		if (parityCounts[parity])
			return { paritySums[parity].first / parityCounts[parity], paritySums[parity].second / parityCounts[parity] };
		if (parityCounts[1 - parity])
			return { paritySums[1 - parity].first / parityCounts[1 - parity], paritySums[1 - parity].second / parityCounts[1 - parity] };
		return { 0, 0 };
	};
	layout.tiles.resize(tiles.size());
	for (std::size_t g = 0; g < groups.size(); ++g) {
		const auto &members = groups[g];
		// A lone tile's entry in xs and ys may be left over from a round in which it still had a
		// partner, so those values are ignored below.
		const bool registered = members.size() > 1;
		// Every other group stands where the stage model puts it, on average.
		double shiftX = 0, shiftY = 0;
		if (g > 0 || !registered) {
			// The shift is the mean of predicted less solved positions, which moves the group as a
			// whole and keeps its inner offsets. A lone tile with stage x 1000 in a row offset by
			// 3 lands at 1003.
			for (std::size_t m : members) {
				const auto [ox, oy] = modelOffset(tiles[m].row);
				shiftX += tiles[m].x + ox - (registered ? xs[m] : 0);
				shiftY += tiles[m].y + oy - (registered ? ys[m] : 0);
			}
			shiftX /= static_cast<double>(members.size());
			shiftY /= static_cast<double>(members.size());
		}
		for (std::size_t m : members)
			layout.tiles[m] = { (registered ? xs[m] : 0) + shiftX, (registered ? ys[m] : 0) + shiftY, registered };
	}
	double left = layout.tiles.front().x, top = layout.tiles.front().y, right = left, bottom = top;
	for (const Placement &p : layout.tiles) {
		left = std::min(left, p.x);
		top = std::min(top, p.y);
		right = std::max(right, p.x);
		bottom = std::max(bottom, p.y);
	}
	for (Placement &p : layout.tiles) {
		p.x -= left;
		p.y -= top;
	}
	// right and bottom are the furthest tile corners, hence the added tile size. Corners from -2.4
	// to 1800.3 span 1802.7, so tiles 1000 wide need 1803 + 1000 = 2803 pixels, which also holds
	// the corner once rounded.
	layout.width = static_cast<int>(std::ceil(right - left)) + tileWidth;
	layout.height = static_cast<int>(std::ceil(bottom - top)) + tileHeight;
	layout.overlapsKept = static_cast<int>(std::count_if(overlaps.begin(), overlaps.end(), [](const Overlap &o) { return o.kept; }));
	return layout;
}

} // namespace KXProcessingKit
