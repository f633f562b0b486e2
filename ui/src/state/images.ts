// What the Images tab holds: its mode, the pictures to convert, the video or link of a frame, the output folder
// and the options. A store of its own, so that a drop of pictures can fill it without the view.
import { DEFAULT_IMAGE_OPTIONS, type ImageOptions } from '../lib/image';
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
