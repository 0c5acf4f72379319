'use strict';
// The addon, where the package's build puts it (cmake-js, or the tree's build, lay it out so).
module.exports = require('../build/Release/kiv.node');
