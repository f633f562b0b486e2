// What the Images tab holds: its mode, the pictures to convert, the video or link of a frame, the output folder
// and the options. A store of its own, so that a drop of pictures can fill it without the view.
import * as api from '../api';
import { DEFAULT_IMAGE_OPTIONS, imagePreset, type ImageOptions } from '../lib/image';
import { presetShelf } from './presetShelf';
import { createStore } from './store';

export type ImageMode = 'pictures' | 'video' | 'link';

export interface ImageState {
  mode: ImageMode;
  files: string[];
  video: string;
  link: string;
  linkTime: string;
  folder: string;
  options: ImageOptions;
  error: string;
}

export const images = createStore<ImageState>({
  mode: 'pictures',
  files: [],
  video: '',
  link: '',
  linkTime: '0',
  folder: '',
  options: DEFAULT_IMAGE_OPTIONS,
  error: '',
});

/** The Images view's own presets (custom_image_presets.json): the output settings. */
export const imagePresets = presetShelf(api.load_custom_image_presets, api.save_custom_image_presets, imagePreset);
